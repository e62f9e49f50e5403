// The host twin: the same C kernels run fully interpreted by build/skerry (only the reporting stub
// is native) and natively here; every result must be bit-identical.
#include "e2e/e2e.h"

#include "twin.h"

#include <gtest/gtest.h>

#include <inttypes.h>
#include <stdio.h>

#include <map>
#include <sstream>

// "twin: <name> <hex>" lines of the run.
static std::map<std::string, uint64_t> twin_results(const std::string &output) {
    std::map<std::string, uint64_t> results;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        char name[64];
        uint64_t value;
        if (sscanf(line.c_str(), "twin: %63s %" SCNx64, name, &value) == 2)
            results[name] = value;
    }
    return results;
}

TEST(Twin, InterpretedKernelsMatchTheHostBitForBit) {
    e2e_result run = e2e_run_guest("twin");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    std::map<std::string, uint64_t> guest = twin_results(run.output);
    ASSERT_EQ(guest.size(), (size_t)twin_kernel_count) << run.output;
    for (int i = 0; i < twin_kernel_count; i++) {
        SCOPED_TRACE(twin_kernels[i].name);
        uint64_t host = twin_kernels[i].run();
        EXPECT_EQ(guest[twin_kernels[i].name], host) << std::hex << "guest " << guest[twin_kernels[i].name] << ", host " << host;
    }
    EXPECT_NE(run.output.find("interpreting 80004000"), std::string::npos) << "the entry point was interpreted";
}
