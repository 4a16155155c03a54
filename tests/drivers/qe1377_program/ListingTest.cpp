// KeltraConnect holds the USB Ethernet miniport: an adapter on the machine gets its driver as
// the program looks at the USB tree, and the listing shows the adapter below its hub, on a
// described machine and on the built-in one.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/ProgramRun.h"

namespace {

TEST(Qe1377Program, ADescribedAdapterIsListedBelowItsHub) {
    keltra_test::TempFolder folder("qe1377-program");
    std::ofstream(folder.path() / "machine.ini") << "[host controller 1]\nports = 2\n"
                                                    "[hub h]\nat = 1-1\nsuperspeed_at = 1-2\nports = 4\n"
                                                    "vid = 0x0424\npid = 0x2734\ndescription = Bench Hub\n"
                                                    "[usb ethernet nic]\nat = 1-2-3\ndescription = Bench Adapter\n";
    const keltra_test::ProgramRun r = keltra_test::runKeltraConnect({"/l"}, folder.path(), folder.path() / "machine.ini");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find(" | |->Port:3 : Bench Adapter\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.errors, "");
}

TEST(Qe1377Program, TheBuiltInAdapterIsListedAt1_8_1) {
    keltra_test::TempFolder folder("qe1377-program");
    const keltra_test::ProgramRun r = keltra_test::runKeltraConnect({"/l"}, folder.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find(" |->Port:8 : USB 3 Hub\n | |->Port:1 : USB 3.0 Gigabit Ethernet Adapter\n"),
              std::string::npos)
        << r.output;
}

}  // namespace
