// The IPC program through the real executable: a game's requests to IOS, its descriptors, a save
// file in NAND, the ack-then-reply interrupts, the errors, and the gap notes left for devices
// nobody models.
#include "e2e/e2e.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

// Reads the whole file as bytes; a missing file gives an empty string.
static std::string ipc_read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file is truncated first, so it holds exactly these bytes.
static void ipc_write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

TEST(IpcProgram, AnswersDescriptorsAndInterruptsAsIosGivesThem) {
    std::string folder = e2e_temp_folder(), gaps = folder + "/gaps.txt", saves = folder + "/saves";
    std::string save = saves + "/title/00010000/534b5045/data/save.txt";
    // The title's data folder is made before the run so the program finds an existing save to
    // open.
    EXPECT_EQ(system(("mkdir -p " + saves + "/title/00010000/534b5045/data").c_str()), 0);
    // The program changes the file's first word, so afterwards it must read "WRITTEN by the host".
    ipc_write_file(save, "written by the host");
    e2e_result run = e2e_run_guest("ipc", {"SKERRY_GAPS=" + gaps, "SKERRY_SAVES=" + saves});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    const char *lines[] = {
        "ios open /dev/fs -> ok\n",
        "ipc: descriptors 3, 4, then 3 again\n",
        "ios open /dev/nothing -> -6\n",
        "ios open /shared2/nothing.bin -> -106\n",
        "ipc: unknown devices, missing files and bad paths answered\n",
        "ios /dev/sdio/ ioctl 1: unhandled, 4 bytes in, 4 out\n",
        "ios /dev/wl0 ioctlv 1c: unhandled, 1 in, 1 out\n",
        "ipc: devices nobody models answer -4\n",
        "ios open /title/00010000/534b5045/data/save.txt -> ok\n",
        "ipc: a save file read, changed and closed\n",
        "ios /dev/usb/oh1 ioctl 0: held\n",
        "ipc: a held request is acknowledged and waits\n",
        "ipc: 29 descriptors, then -106\n",
    };
    // The lines must appear in this order: each search starts at the previous match. A missing
    // line leaves the position where it was, so the lines after it are still checked.
    size_t at = 0;
    for (const char *line : lines) {
        size_t found = run.output.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << run.output;
        at = found == std::string::npos ? at : found;
    }
    EXPECT_EQ(ipc_read_file(save), "WRITTEN by the host");
    std::string listed = ipc_read_file(gaps);
    // Each device nobody models is listed in the gaps file with its request detail and a count of
    // 1.
    EXPECT_NE(listed.find("ios.dev_wl0 0x7001c 1 "), std::string::npos) << listed;
    EXPECT_NE(listed.find("ios.dev_sdio_ 0x60001 1 "), std::string::npos) << listed;
}

TEST(IpcProgram, StrictIosStopsAtTheFirstRequestNobodyModels) {
    e2e_result run = e2e_run_guest("ipc", {"SKERRY_IOS_STRICT=1"});
    // Strict IOS ends the run with exit code 9 at the first unmodelled request, the sdio ioctl.
    EXPECT_EQ(run.exit_code, 9) << run.output;
    EXPECT_NE(run.output.find("stop: IOS can't answer /dev/sdio/ ioctl 1 yet\n"), std::string::npos) << run.output;
}
