# Shared build settings for the runtime, its tools and tests.

# Guest memory normally sits at 0x100000000000, inside AddressSanitizer's shadow memory. Sanitizer
# builds move it to a place each sanitizer leaves to the program: 0x300000000000 for AddressSanitizer
# and UndefinedBehaviorSanitizer (clear of ASan's allocator at 0x600000000000), and the bottom of the
# high application range for ThreadSanitizer. Title libraries built in such a tree use the same base.
if(SKERRY_SANITIZE)
  add_compile_options(-fsanitize=${SKERRY_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${SKERRY_SANITIZE})
  if(SKERRY_SANITIZE MATCHES "thread")
    add_compile_definitions(SKERRY_GUEST_BASE=0x7e8000000000ULL)
  else()
    add_compile_definitions(SKERRY_GUEST_BASE=0x300000000000ULL)
  endif()
endif()

# Flags for code that follows the project's conventions (no exceptions, no RTTI, warnings on).
function(skerry_conventions target)
  target_compile_options(${target} PRIVATE ${SKERRY_WARNINGS} ${SKERRY_SRC_FLAGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()
