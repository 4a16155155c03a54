// NDIS services a miniport calls from its adapter: configuration, the error log, its own
// control device, and the verifier's checks of what it does.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "kernel/Context.h"
#include "kernel/Registry.h"
#include "kernel/ndis/AdapterControl.h"
#include "kernel/ndis/Miniport.h"
#include "kernel/ndis/Ndis.h"
#include "platform/DeviceIo.h"
#include "platform/LastError.h"
#include "tests/kernel_ndis/NdisFixture.h"

namespace ndistest {
namespace {

namespace ndis = kern::ndis;
using Bytes = std::vector<std::uint8_t>;

// ---- configuration

struct ReadCase {
    const char* keyword;
    kern::RegistryValue stored;
    ndis::ParameterType asked;
    // When this is false the read must fail, and the three expected values after it are not
    // compared.
    bool found;
    // A row that is found must match all of integer, text and binary, so the two that belong to
    // other types are expected to be zero or empty.
    std::uint32_t integer;
    const char* text;
    Bytes binary;
};

using NdisConfigurationTest = NdisTest;

TEST_F(NdisConfigurationTest, ValuesOfTheDriverKeyAreReadAsEachTypeAsks) {
    // The type asked for decides how stored text is parsed. "1F" read as HexInteger gives 31,
    // while read as Integer it stops at the F and gives 1. "12ab" gives 12 in the same way, and
    // "auto" has no leading digit, so that read fails.
    const ReadCase cases[] = {
        {"DwordAsInteger", std::uint32_t{0x1234}, ndis::ParameterType::Integer, true, 0x1234, "", {}},
        {"DwordAsHex", std::uint32_t{77}, ndis::ParameterType::HexInteger, true, 77, "", {}},
        {"DecimalText", std::string("9014"), ndis::ParameterType::Integer, true, 9014, "", {}},
        {"HexText", std::string("1F"), ndis::ParameterType::HexInteger, true, 0x1F, "", {}},
        {"HexTextAsDecimal", std::string("1F"), ndis::ParameterType::Integer, true, 1, "", {}},
        {"DigitsThenJunk", std::string("12ab"), ndis::ParameterType::Integer, true, 12, "", {}},
        {"NoDigits", std::string("auto"), ndis::ParameterType::Integer, false, 0, "", {}},
        {"Text", std::string("QE1607"), ndis::ParameterType::String, true, 0, "QE1607", {}},
        {"DwordAsText", std::uint32_t{5}, ndis::ParameterType::String, false, 0, "", {}},
        {"Bytes", Bytes{1, 2, 0xFF}, ndis::ParameterType::Binary, true, 0, "", {1, 2, 0xFF}},
        {"BytesAsInteger", Bytes{1, 0, 0, 0}, ndis::ParameterType::Integer, false, 0, "", {}},
    };
    // The values go into the driver key before startAdapter, because they are read back from
    // inside the adapter's initialisation.
    for (const ReadCase& c : cases) {
        ASSERT_TRUE(kern::setRegistryValue(driverKeyPath(), c.keyword, c.stored));
    }
    // Starting from failure means the check after startAdapter also catches an onInitialize hook
    // that never ran.
    ndis::NdisStatus result = ndis::status::kFailure;
    // The hook captures this test's locals by reference, which works because it runs inside
    // startAdapter while they are still alive. A status other than success makes the miniport's
    // initialize fail, and startAdapter with it.
    testmp::state().script.onInitialize = [&](ndis::NdisHandle adapterHandle) -> ndis::NdisStatus {
        ndis::ConfigurationObject object{{0xA9, 1, 0x14}, adapterHandle, 0};
        ndis::NdisHandle configuration = nullptr;
        result = ndis::openConfigurationEx(&object, &configuration);
        if (result != ndis::status::kSuccess) return result;
        for (const ReadCase& c : cases) {
            SCOPED_TRACE(c.keyword);
            ndis::NdisStatus read = 0;
            ndis::ConfigurationParameter* parameter = nullptr;
            ndis::readConfiguration(&read, &parameter, configuration, c.keyword, c.asked);
            // Rows compare success against failure and not the exact status. The keyword "Missing"
            // below is the one that pins the failure code.
            EXPECT_EQ(read == ndis::status::kSuccess, c.found);
            if (!c.found) continue;
            // ADD_FAILURE with continue is used here because a fatal ASSERT macro returns without
            // a value, which a lambda returning NdisStatus cannot do.
            if (!parameter) {
                ADD_FAILURE() << "no parameter";
                continue;
            }
            EXPECT_EQ(parameter->integer, c.integer);
            EXPECT_EQ(parameter->string, c.text);
            EXPECT_EQ(parameter->binary, c.binary);
        }
        // This keyword was never stored, so the read must report kFailure and leave the parameter
        // pointer null.
        ndis::NdisStatus read = 0;
        ndis::ConfigurationParameter* parameter = nullptr;
        ndis::readConfiguration(&read, &parameter, configuration, "Missing",
                                ndis::ParameterType::Integer);
        EXPECT_EQ(read, ndis::status::kFailure);
        EXPECT_EQ(parameter, nullptr);
        ndis::closeConfiguration(configuration);
        return ndis::status::kSuccess;
    };
    ASSERT_EQ(startAdapter(), kern::status::kSuccess);
    EXPECT_EQ(result, ndis::status::kSuccess);
    removeAdapter();
}

TEST_F(NdisConfigurationTest, NetworkAddressIsTwelveHexDigits) {
    // Six bytes need exactly twelve hex digits, in either case and with or without dashes. Ten
    // digits, fourteen digits or a letter past F are refused.
    const struct {
        const char* stored;
        Bytes address;  // empty: refused
    } cases[] = {
        {"021122AABBCC", {0x02, 0x11, 0x22, 0xAA, 0xBB, 0xCC}},
        {"02-11-22-aa-bb-cc", {0x02, 0x11, 0x22, 0xAA, 0xBB, 0xCC}},
        {"021122AABB", {}},
        {"021122AABBCCDD", {}},
        {"02112GAABBCC", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        powerOn();
        // The address has to be in the registry before this round's startAdapter, since the hook
        // reads it during initialisation.
        ASSERT_TRUE(kern::setRegistryValue(driverKeyPath(), "NetworkAddress", std::string(c.stored)));
        Bytes read;
        ndis::NdisStatus result = 0;
        testmp::state().script.onInitialize = [&](ndis::NdisHandle adapterHandle) -> ndis::NdisStatus {
            ndis::ConfigurationObject object{{0xA9, 1, 0x14}, adapterHandle, 0};
            ndis::NdisHandle configuration = nullptr;
            // A configuration that cannot be opened fails the initialisation, so the round stops
            // at the ASSERT on startAdapter and never judges an address that was not read.
            if (ndis::openConfigurationEx(&object, &configuration) != ndis::status::kSuccess) {
                return ndis::status::kFailure;
            }
            ndis::readNetworkAddress(&result, &read, configuration);
            ndis::closeConfiguration(configuration);
            return ndis::status::kSuccess;
        };
        ASSERT_EQ(startAdapter(), kern::status::kSuccess);
        // The status must be success exactly when the row lists an address. The next check also
        // requires that a refused address leaves the output vector empty.
        EXPECT_EQ(result == ndis::status::kSuccess, !c.address.empty());
        EXPECT_EQ(read, c.address);
        removeAdapter();
    }
}

// An entry's values fill one error log packet: 48 fit, a 49th does not.
TEST_F(NdisConfigurationTest, ErrorLogKeepsEntriesThatFitOnePacket) {
    // tooMany is filled with 0 to 48, and the two shorter vectors take its first 19 and 48 values.
    // Each position holds its own index, so a shifted or cut entry would show up in the
    // comparison.
    std::vector<std::uint32_t> nineteen(19), most(48), tooMany(49);
    for (std::uint32_t i = 0; i < tooMany.size(); ++i) tooMany[i] = i;
    std::copy_n(tooMany.begin(), nineteen.size(), nineteen.begin());
    std::copy_n(tooMany.begin(), most.size(), most.begin());
    testmp::state().script.onInitialize = [&](ndis::NdisHandle adapterHandle) {
        ndis::writeErrorLogEntry(adapterHandle, ndis::error_code::kResourceConflict, {0x602});
        ndis::writeErrorLogEntry(adapterHandle, 0xC0070042, {});
        ndis::writeErrorLogEntry(adapterHandle, ndis::error_code::kTimeout, {1, 2, 3, 4, 5, 6});
        ndis::writeErrorLogEntry(adapterHandle, 0x80070030, nineteen);
        ndis::writeErrorLogEntry(adapterHandle, 0x80070031, most);
        // This entry has the same code as the one before it but one value more. It must be dropped
        // whole, not trimmed to 48 values.
        ndis::writeErrorLogEntry(adapterHandle, 0x80070031, tooMany);
        return ndis::status::kSuccess;
    };
    ASSERT_EQ(startAdapter(), kern::status::kSuccess);
    // The whole log is compared, so six writes must leave exactly these five entries in call
    // order. The named codes are spelled as numbers here, which also pins the values of
    // kResourceConflict and kTimeout.
    EXPECT_EQ(ndis::errorLog(), (std::vector<ndis::ErrorLogEntry>{
                                    {"adapter 1", 0xC0001388, {0x602}},
                                    {"adapter 1", 0xC0070042, {}},
                                    {"adapter 1", 0x8000138F, {1, 2, 3, 4, 5, 6}},
                                    {"adapter 1", 0x80070030, nineteen},
                                    {"adapter 1", 0x80070031, most},
                                }));
    removeAdapter();
}

// ---- a device of the driver's own

kern::NtStatus answerControl(kern::DeviceObject&, kern::Irp& irp) {
    // The status is set before completion because the IRP no longer belongs to the driver once
    // completeRequest has been called. The same status is then returned from the dispatch routine.
    irp.ioStatus = {kern::status::kSuccess, 0};
    kern::completeRequest(irp);
    return kern::status::kSuccess;
}

// Both members are filled in by the initialisation hook through a reference, so the object must
// outlive startAdapter. The handle is what deregistration needs, and the device pointer is for
// changing flags.
struct ControlDevice {
    kern::DeviceObject* device = nullptr;
    ndis::NdisHandle handle = nullptr;
};

// Registers "\Device\TestNdisCtl" from the adapter's initialisation, with or without
// FILE_DEVICE_SECURE_OPEN; deregistered before the driver unloads.
void registerControlDeviceOnInitialize(ControlDevice& control, bool secureOpen) {
    // The hook outlives this function, so secureOpen is captured by value, while control refers to
    // the caller's object.
    testmp::state().script.onInitialize = [&control, secureOpen](ndis::NdisHandle) {
        // The table is indexed by IRP major function: 0 is create, 2 close, 14 device control and
        // 18 cleanup. Entries left null have no routine from this driver. Being static, the table
        // stays valid after the hook returns.
        static const kern::DispatchRoutine routines[kern::kIrpMjMaximumFunction + 1] = {
            answerControl, nullptr, answerControl, nullptr, nullptr, nullptr, nullptr,
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, answerControl,
            nullptr, nullptr, nullptr, answerControl};
        ndis::DeviceObjectAttributes attributes;
        attributes.header = {0x85, 1, 0x38};
        attributes.deviceName = "\\Device\\TestNdisCtl";
        attributes.symbolicName = "\\DosDevices\\TestNdisCtl";
        attributes.majorFunctions = routines;
        attributes.majorFunctionCount = std::size(routines);
        attributes.defaultSddlString = ndis::kSddlSystemAllAdministratorsAll;
        const ndis::NdisStatus result = ndis::registerDeviceEx(
            testmp::state().driverHandle, &attributes, &control.device, &control.handle);
        // On failure the device pointer may not have been set, so the hook leaves before touching
        // it.
        if (result != ndis::status::kSuccess) return result;
        // A device still marked as initialising cannot be opened. The I/O manager clears that mark
        // for devices made in DriverEntry, but this one is made later, so it is cleared here.
        control.device->flags = (control.device->flags | kern::kDoBufferedIo) &
                                ~kern::kDoDeviceInitializing;
        // This assignment replaces all the characteristics, so the plain rows are certain to run
        // without the secure open bit.
        control.device->characteristics = secureOpen ? kern::kFileDeviceSecureOpen : 0;
        return ndis::status::kSuccess;
    };
}

using NdisDeviceTest = NdisTest;

TEST_F(NdisDeviceTest, SecureOpenKeepsNonAdministratorsOutOfTheDeviceAndEveryNameBelowIt) {
    // The device's descriptor admits the system and administrators. With secure open it also
    // guards the names below the device, so "\below" is refused to a user who is no administrator.
    // Without it, the same user is refused at the device itself but gets through to "\below".
    const struct {
        const char* machine;
        bool secureOpen;
        const char* path;
        bool opens;
    } cases[] = {
        {"[machine]\nadministrator = yes\n", true, "\\\\.\\TestNdisCtl", true},
        {"[machine]\nadministrator = yes\n", true, "\\\\.\\TestNdisCtl\\below", true},
        {"[machine]\nadministrator = no\n", true, "\\\\.\\TestNdisCtl", false},
        {"[machine]\nadministrator = no\n", true, "\\\\.\\TestNdisCtl\\below", false},
        {"[machine]\nadministrator = no\n", true, "\\\\.\\TestNdisCtl\\a\\b", false},
        {"[machine]\nadministrator = no\n", false, "\\\\.\\TestNdisCtl", false},
        // Without it, a name below the device is the driver's alone to check: this one does not.
        {"[machine]\nadministrator = no\n", false, "\\\\.\\TestNdisCtl\\below", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.secureOpen ? " secure" : " plain") + " " + c.machine);
        powerOn(c.machine);
        ControlDevice control;
        // The hook must be in place before startAdapter, which is what runs it.
        registerControlDeviceOnInitialize(control, c.secureOpen);
        ASSERT_EQ(startAdapter(), kern::status::kSuccess);
        const plat::Handle h = plat::createFile(c.path, plat::kGenericRead | plat::kGenericWrite, 0,
                                                plat::kOpenExisting, 0);
        EXPECT_EQ(h != plat::kInvalidHandleValue, c.opens);
        if (h != plat::kInvalidHandleValue) {
            plat::closeHandle(h);
        } else {
            EXPECT_EQ(plat::getLastError(), 5u);  // access denied
        }
        // The device goes before the adapter is removed. The lookup after that proves its name is
        // gone, which the next round needs in order to register the same name again.
        ndis::deregisterDeviceEx(control.handle);
        removeAdapter();
        EXPECT_EQ(kern::lookupDevice("\\Device\\TestNdisCtl"), nullptr);
    }
}

// ---- the verifier

using NdisVerifierDeathTest = NdisTest;

// The suite name ends in DeathTest, which makes googletest run it ahead of ordinary suites.
TEST_F(NdisVerifierDeathTest, ChecksStopTheMachineAtTheFaultyCall) {
    const struct {
        const char* name;
        // A plain function pointer is enough because none of the lambdas captures anything. Each
        // one sets a single script switch.
        void (*breakRule)(testmp::Script&);
        const char* message;
    } cases[] = {
        {"a handler returning with a spin lock held (at a raised IRQL)",
         [](testmp::Script& s) { s.holdSpinLockInOid = true; },
         "MiniportOidRequest returned with a spin lock held"},
        {"waiting at DISPATCH level in a timer callback",
         [](testmp::Script& s) { s.sleepInTimer = true; }, "NdisMSleep called at DISPATCH level"},
        {"a timer object left at halt", [](testmp::Script& s) { s.leakTimerAtHalt = true; },
         "MiniportHaltEx of adapter 1 left 1 timer object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The block runs in a child process, so the broken machine state never reaches this one.
        // The message is a pattern looked for in the child's error output.
        EXPECT_DEATH(
            {
                powerOn();
                c.breakRule(testmp::state().script);
                if (startAdapter() != kern::status::kSuccess) return;
                std::uint32_t value = 0;
                ndis::OidRequest query;
                query.oid = testmp::kOidAnswered;
                query.informationBuffer = &value;
                query.informationBufferLength = 4;
                ndis::oidRequest(adapter(), query);
                ndis::mSleep(1'500'000);
                removeAdapter();
            },
            c.message);
    }
}

TEST_F(NdisVerifierDeathTest, WrongIrqlForAnNdisCallStopsTheMachine) {
    EXPECT_DEATH(
        {
            kern::IrqlRaise atDispatch(kern::kDispatchLevel);
            ndis::mSleep(1);
        },
        "NdisMSleep called at DISPATCH level");
    // acquireAtDpcLevel expects the caller to be at DISPATCH level already, and nothing raises the
    // level here.
    EXPECT_DEATH(
        {
            ndis::SpinLock lock;
            lock.acquireAtDpcLevel();
        },
        "acquired for DISPATCH level at another level");
    // The address is a real object but not a work item that NDIS allocated, so the check must go
    // by the handles NDIS gave out and not just by null.
    EXPECT_DEATH(ndis::freeIoWorkItem(reinterpret_cast<ndis::NdisHandle>(&testmp::state())),
                 "NdisFreeIoWorkItem was called with a handle NDIS did not give out");
}

}  // namespace
}  // namespace ndistest
