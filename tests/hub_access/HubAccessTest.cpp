/*
 * Checks the single hub access object that GetHubInstance hands out, as it stands before any hub
 * is enumerated. The tests share that object and store nothing in its records. The start-state
 * test relies on this: it holds only while nothing earlier in the process has filled a record or
 * changed the hub count.
 */
#include <gtest/gtest.h>

#include "hub/access/CHubClassVirtual.h"

namespace {

TEST(HubAccessTest, IsOneObjectForTheWholeProcess) {
    CHubClassVirtual* const hubs = GetHubInstance();
    ASSERT_NE(hubs, nullptr);
    EXPECT_EQ(GetHubInstance(), hubs);
}

TEST(HubAccessTest, StartsWithTwentyEmptyRecordsAndNoHubs) {
    CHubClassVirtual* const hubs = GetHubInstance();
    EXPECT_EQ(g_hubCount, 0);
    for (std::uint8_t hub = 0; hub < kMaxHubs; ++hub) {
        const HubRecord* record = hubs->GetHubRecord(hub);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->transport, kTransportNone);
        EXPECT_EQ(record->hubDeviceHandle, 0u);
        EXPECT_EQ(record->winUsbHandle, nullptr);
        EXPECT_EQ(record->controllerFileHandle, 0u);
        EXPECT_EQ(record->familyHelper, nullptr);
        EXPECT_EQ(record->vsmAccess, nullptr);
        EXPECT_EQ(record->state, kHubEmpty);
        EXPECT_EQ(record->realDevice, 0u);
        EXPECT_EQ(record->lastError, hub_error::kSuccess);
        EXPECT_STREQ(record->devicePath, "");
        EXPECT_STREQ(record->portChain, "");
        for (const StringDescriptorSet& set : record->stringSets) {
            for (const std::string& text : set.strings) EXPECT_EQ(text, "");
            // Every string of a set must be empty, but only the first given flag is looked at.
            EXPECT_EQ(set.given[0], 0u);
        }
        EXPECT_EQ(hubs->GetSpiFlashInfo(hub)->name, "");
    }
}

TEST(HubAccessTest, RecordsAreReachedOnlyBelowTwenty) {
    CHubClassVirtual* const hubs = GetHubInstance();
    // Distinct pointers show that the last valid index is not folded onto its neighbour.
    EXPECT_NE(hubs->GetHubRecord(19), hubs->GetHubRecord(18));
    EXPECT_EQ(hubs->GetHubRecord(20), nullptr);
    // 255 is the largest index the record loop's 8-bit type can hold.
    EXPECT_EQ(hubs->GetHubRecord(255), nullptr);
    EXPECT_NE(hubs->GetSpiFlashInfo(19), nullptr);
    EXPECT_EQ(hubs->GetSpiFlashInfo(20), nullptr);
}

TEST(HubAccessTest, ReservedSlotsDoNothingAndAnswerZero) {
    CHubClassVirtual* const hubs = GetHubInstance();
    EXPECT_EQ(hubs->ReservedSlot10(1, -2, 3, 0x7FFFFFFF), 0);
    EXPECT_EQ(hubs->ReservedSlot27(-1, 0, 5, 9), 0);
}

}  // namespace
