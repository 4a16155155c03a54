// What the NDIS 6.20 image does differently: the NDIS version it loads on, the hang check that
// asks for its resets, its keywords, attributes and power management records.

#include "tests/drivers/qe1677_miniport/MiniportFixture.h"

#include "kernel/Pnp.h"
#include "kernel/ndis/AdapterControl.h"

// The NDIS 6.30 image of the same package, linked into this program too.
namespace qe1677::n630 {
void RegisterDriverImage();
}

namespace qe1677::test {
namespace {

namespace ndis = kern::ndis;

class Qe1677N620Test : public MiniportTest {
protected:
    void bringUp(std::string_view lines = {}, std::string_view machineLines = {}) {
        powerOn(oneAdapter(lines, machineLines));
        ASSERT_EQ(startBus(), kern::status::kSuccess);
        ASSERT_TRUE(ndisAdapter());
    }
    // A query of `length` bytes: its status, and the bytes it wrote.
    std::pair<ndis::NdisStatus, std::vector<std::uint8_t>> query(ndis::Oid id, std::uint32_t length = 256) {
        std::vector<std::uint8_t> buffer(length);
        ndis::OidRequest r;
        r.requestType = ndis::RequestType::QueryInformation;
        r.oid = id;
        r.informationBuffer = buffer.data();
        r.informationBufferLength = length;
        const ndis::NdisStatus status = ndis::oidRequest(ndisAdapter(), r);
        buffer.resize(r.bytesWritten);
        return {status, buffer};
    }
};

// The package puts the image for the machine's NDIS version on it; the NDIS 6.20 image refuses
// an older NDIS.
TEST_F(Qe1677N620Test, ThePackageInstallsTheImageForTheNdisVersion) {
    const struct {
        const char* version;
        bool loads;
        unsigned minor;
    } rows[] = {{"6.30", true, 30}, {"6.20", true, 20}, {"6.0", false, 0}};
    for (const auto& r : rows) {
        powerOn(oneAdapter({}, "ndis_version = " + std::string(r.version) + "\n"));
        // The package's two images, in place of the one the fixture put on the machine.
        n630::RegisterDriverImage();
        RegisterDriverImage();
        ASSERT_EQ(startBus(), kern::status::kSuccess);
        const bool running = ndisAdapter() && ndis::adapterState(ndisAdapter()) == ndis::AdapterState::Running;
        EXPECT_EQ(running, r.loads) << r.version;
        if (running) {  // the driver's NDIS version, as its image answers it
            const auto [status, version] = query(0x00010110);
            EXPECT_EQ(status, ndis::status::kSuccess);
            EXPECT_EQ(version, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(r.minor), 6})) << r.version;
        }
        stopBus();
    }
}

}  // namespace
}  // namespace qe1677::test
