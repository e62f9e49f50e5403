/* Memory layout of a kit guest program: code and data in MEM1 from 0x80004000, a 64 KiB stack
   below 0x81700000 (clear of the file table the boot code places at the top of MEM1), and an
   optional .mem2text section in MEM2 for code that must live there. */
ENTRY(_start)

SECTIONS
{
    . = 0x80004000;
    .text : { *(.text.start) *(.text .text.*) }
    .rodata : ALIGN(32) { *(.rodata .rodata.*) }
    .data : ALIGN(32) { *(.data .data.*) *(.sdata .sdata.*) *(.sdata2 .sdata2.*) *(.got2) *(.got) }
    .kitmodule : ALIGN(32) { __kitmodule_start = .; *(.kitmodule .kitmodule.*) __kitmodule_end = .; }
    .bss : ALIGN(32) { __bss_start = .; *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON) __bss_end = .; }
    __stack_top = 0x81700000;

    .mem2text 0x90100000 : { *(.mem2text .mem2text.*) }

    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.gnu.attributes) }
}
