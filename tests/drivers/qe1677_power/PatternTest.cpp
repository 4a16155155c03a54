// Wake patterns and protocol offloads as NDIS hands them down: the filter a bitmap pattern makes
// (checked against the test's own CRC-16), the lists' limits and statuses, the chains of several
// records and the mask's edge cases; what the sleep writes for them.

#include <algorithm>
#include <map>

#include "kernel/ndis/AdapterControl.h"
#include "tests/drivers/qe1677_power/PowerFixture.h"

namespace qe1677::test {
namespace {

namespace ndis = kern::ndis;
namespace st = ndis::status;

using Qe1677PatternTest = Qe1677PowerTest;

// Bytes 14 to 20 masked: offset 14, a window from byte 14, the CRC over those seven bytes.
TEST_F(Qe1677PatternTest, ABitmapPatternBecomesAFilterFromItsFirstMaskedByte) {
    EXPECT_EQ(crc16({'a', 'b', 'c'}), 0x92EA);  // the test's CRC against its published value
    upWithCapture("traffic = none\n");
    Bytes pattern(24);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(0x30 + i);
    const Bytes mask = {0x00, 0xC0, 0x1F};  // bits 14-20
    ASSERT_EQ(set(kOidAddWolPattern, bitmapPattern(7, mask, pattern)), st::kSuccess);
    ASSERT_EQ(set(kOidPmParameters, pmParameters(0x1, 0, 0)), st::kSuccess);
    const auto w = sleepWrites();
    const Bytes selected(pattern.begin() + 14, pattern.begin() + 21);
    EXPECT_EQ(w.at(0x150), 0x81000000u | 14u << 16 | crc16(selected));
    EXPECT_EQ(w.at(0x200), 0x7Fu);
    EXPECT_EQ(w.at(0x204), 0u);
    EXPECT_EQ(w.at(0x154), 0u);  // the other slots empty
    EXPECT_EQ(w.at(0x140) & 0x44, 0x44u);
    EXPECT_EQ(w.at(0x14) & 0x8, 0x8u);
}

// Magic packet wake alone: the arming writes 0x600, 0x140 (magic packet bits 0x22), 0x14 (bit 3),
// 0x10 and 0x104 one after the other.
TEST_F(Qe1677PatternTest, AMagicPacketArmingWritesItsFiveRegistersInOrder) {
    upWithCapture("traffic = none\n");
    ASSERT_EQ(set(kOidAddWolPattern, wolPattern(2, 1)), st::kSuccess);
    ASSERT_EQ(set(kOidPmParameters, pmParameters(0x2, 0, 0)), st::kSuccess);
    ndis::recordRegisterAccesses(ndisAdapter(), true);
    sleep();
    std::vector<ndis::RegisterAccess> writes;
    for (const ndis::RegisterAccess& a : ndis::registerAccesses(ndisAdapter())) {
        if (a.write) writes.push_back(a);
    }
    const std::vector<std::uint32_t> order = {0x600, 0x140, 0x14, 0x10, 0x104};
    const auto at = std::ranges::search(writes, order, {}, &ndis::RegisterAccess::offset);
    ASSERT_FALSE(at.empty());
    EXPECT_EQ(at[1].value & 0x22, 0x22u);
    EXPECT_EQ(at[2].value & 0x8, 0x8u);
}

TEST_F(Qe1677PatternTest, PatternStatusesFollowTheListsAndTheMask) {
    upWithCapture("traffic = none\nkeyword.NumOfWolPatterns = dword:2\n");
    const Bytes pattern(40, 0x55);
    EXPECT_EQ(set(kOidAddWolPattern, bitmapPattern(1, {0xFF}, pattern)), st::kSuccess);
    EXPECT_EQ(set(kOidAddWolPattern, bitmapPattern(2, {0xFF}, pattern)), st::kFailure);  // the same again
    EXPECT_EQ(set(kOidAddWolPattern, bitmapPattern(3, {0x00}, pattern)), st::kInvalidParameter);
    // Mask bits past the mask's bytes count as clear: a one-byte mask over 40 bytes selects 8.
    EXPECT_EQ(set(kOidAddWolPattern, bitmapPattern(4, {0x00, 0x00}, pattern)), st::kInvalidParameter);
    // A first masked byte at 128 or beyond cannot be compared by a filter.
    Bytes far(200, 0x66);
    Bytes mask128(25, 0);
    mask128[16] = 0x01;  // byte 128
    EXPECT_EQ(set(kOidAddWolPattern, bitmapPattern(5, mask128, far)), st::kNotAccepted);
    Bytes mask127(25, 0);
    mask127[15] = 0x80;  // byte 127
    EXPECT_EQ(set(kOidAddWolPattern, bitmapPattern(6, mask127, far)), st::kSuccess);
    // Both slots used, no magic or TCP SYN pattern: resources.
    EXPECT_EQ(set(kOidAddWolPattern, bitmapPattern(8, {0x0F}, pattern)), st::kResources);
    EXPECT_EQ(set(kOidAddWolPattern, wolPattern(2, 20)), st::kSuccess);
    EXPECT_EQ(set(kOidAddWolPattern, wolPattern(3, 21)), st::kSuccess);
    EXPECT_EQ(set(kOidAddWolPattern, wolPattern(4, 22)), st::kSuccess);
    // Everything there: the list is full; a second IPv4 TCP SYN too.
    EXPECT_EQ(set(kOidAddWolPattern, bitmapPattern(9, {0x0F}, pattern)), kPatternListFull);
    EXPECT_EQ(set(kOidAddWolPattern, wolPattern(3, 23)), kPatternListFull);
    // Removing one frees its slot.
    EXPECT_EQ(set(kOidRemoveWolPattern, Bytes{1, 0, 0, 0}), st::kSuccess);
    EXPECT_EQ(set(kOidRemoveWolPattern, Bytes{1, 0, 0, 0}), st::kInvalidParameter);
    EXPECT_EQ(set(kOidAddWolPattern, bitmapPattern(9, {0x0F}, pattern)), st::kSuccess);
    EXPECT_EQ(set(kOidRemoveWolPattern, Bytes{1, 0, 0}), st::kBufferTooShort);
    // Types and lengths.
    EXPECT_EQ(set(kOidAddWolPattern, wolPattern(5, 30)), st::kNotSupported);  // EAPOL
    EXPECT_EQ(set(kOidAddWolPattern, Bytes(195, 0)), st::kInvalidLength);
    Bytes revisionZero = wolPattern(2, 31);
    revisionZero[1] = 0;
    EXPECT_EQ(set(kOidAddWolPattern, revisionZero), st::kInvalidData);
}

// A chain goes forward only; an entry that points back or past the buffer ends the request
// with the entries before it kept.
TEST_F(Qe1677PatternTest, ChainsAddTheirEntriesForwardOnly) {
    upWithCapture("traffic = none\n");
    Bytes magic = wolPattern(2, 40);
    Bytes syn = wolPattern(3, 41);
    Bytes chain = cat({magic, syn});
    setNext(chain, 0, 196);
    EXPECT_EQ(set(kOidAddWolPattern, chain), st::kSuccess);
    EXPECT_EQ(set(kOidRemoveWolPattern, Bytes{41, 0, 0, 0}), st::kSuccess);  // the second was added

    Bytes loop = cat({wolPattern(4, 42), wolPattern(3, 43)});
    setNext(loop, 0, 196);
    setNext(loop, 196, 196);  // points at itself
    EXPECT_EQ(set(kOidAddWolPattern, loop), st::kInvalidData);
    EXPECT_EQ(set(kOidRemoveWolPattern, Bytes{42, 0, 0, 0}), st::kSuccess);
    EXPECT_EQ(set(kOidRemoveWolPattern, Bytes{43, 0, 0, 0}), st::kSuccess);

    Bytes past = wolPattern(4, 44);
    setNext(past, 0, 100);  // a record at 100 would run past the buffer
    EXPECT_EQ(set(kOidAddWolPattern, past), st::kInvalidData);
    EXPECT_EQ(set(kOidRemoveWolPattern, Bytes{44, 0, 0, 0}), st::kSuccess);

    // A bitmap entry whose offsets ask for more than the buffer holds: the bytes it needs.
    Bytes shortBitmap = bitmapPattern(45, {0xFF}, Bytes(8, 1));
    shortBitmap.resize(200);
    EXPECT_EQ(set(kOidAddWolPattern, shortBitmap), st::kBufferTooShort);
}

TEST_F(Qe1677PatternTest, ParametersArmOnlyWhatTheAdapterOffers) {
    upWithCapture("traffic = none\nkeyword.WolMPSettings = dword:0\n");
    EXPECT_EQ(set(kOidPmParameters, pmParameters(0x2, 0, 0)), st::kInvalidData);  // magic packet alone
    EXPECT_EQ(set(kOidPmParameters, Bytes(15, 0)), st::kInvalidLength);
    // Bitmap and magic packet: the magic packet is not armed.
    EXPECT_EQ(set(kOidPmParameters, pmParameters(0x3, 0, 0)), st::kSuccess);
    EXPECT_EQ(set(kOidAddWolPattern, bitmapPattern(1, {0xFF}, Bytes(8, 1))), st::kSuccess);
    const auto w = sleepWrites();
    EXPECT_EQ(w.at(0x140) & 0x2, 0u);
    EXPECT_EQ(w.at(0x140) & 0x4, 0x4u);
}

// Armed for a magic packet with wake reasons on (the default), the NDIS 6.30 image has the
// controller keep the frame that wakes it (0x140 bit 8, 0x508 bit 15, 0x10 bits 0x4E000, wake
// configuration 0xA8C0000) and keeps the receive ring for it. The NDIS 6.20 image has no wake
// reason: it keeps none of it (0xA880000, 0x508 untouched, 0x10 written as read) and resets the
// receive ring at sleep, so the way back programs the ring anew.
TEST_F(Qe1677PatternTest, OnlyAWakeReasonKeepsTheWakeFrame) {
    upWithCapture("traffic = none\n");
    ASSERT_EQ(set(kOidAddWolPattern, wolPattern(2, 1)), st::kSuccess);
    ASSERT_EQ(set(kOidPmParameters, pmParameters(0x2, 0, 0)), st::kSuccess);
    ndis::recordRegisterAccesses(ndisAdapter(), true);
    sleep();
    const std::size_t asleep = ndis::registerAccesses(ndisAdapter()).size();
    wakeBySystem();
    const std::vector<ndis::RegisterAccess> accesses = ndis::registerAccesses(ndisAdapter());
    std::map<std::uint32_t, std::uint32_t> read, written;
    std::uint32_t hwConfigRead = 0;
    bool ringProgrammed = false;
    for (std::size_t i = 0; i < accesses.size(); ++i) {
        const ndis::RegisterAccess& a = accesses[i];
        if (i >= asleep) {
            ringProgrammed |= a.write && a.offset == 0xC4C;  // the receive ring's base, low half
        } else if (a.write) {
            if (a.offset == 0x10) hwConfigRead = read[0x10];
            written[a.offset] = a.value;
        } else {
            read[a.offset] = a.value;
        }
    }
    ASSERT_TRUE(written.count(0x14) && written.count(0x140) && written.count(0x10));
    if (kWakeReason) {
        EXPECT_EQ(written.at(0x14) & 0x0EFF0000, 0x0A8C0000u);
        EXPECT_EQ(written.at(0x140) & 0x100, 0x100u);
        ASSERT_TRUE(written.count(0x508));
        EXPECT_EQ(written.at(0x508) & 0x8000, 0x8000u);
        EXPECT_EQ(written.at(0x10) & 0x4E000, 0x4E000u);
        EXPECT_FALSE(ringProgrammed);
    } else {
        EXPECT_EQ(written.at(0x14) & 0x0EFF0000, 0x0A880000u);
        EXPECT_EQ(written.at(0x140) & 0x100, 0u);
        EXPECT_FALSE(written.count(0x508));
        EXPECT_EQ(written.at(0x10), hwConfigRead);
        EXPECT_TRUE(ringProgrammed);
    }
}

// Armed for selective suspend, the controller keeps 0x14 bit 1 (any frame the receive filter
// takes wakes it) through the masks that build the wake configuration. NDIS 6.20's image offers
// neither selective suspend nor the media disconnect wake: either alone is refused, and beside
// wake on link change they arm nothing of their own.
TEST_F(Qe1677PatternTest, SelectiveSuspendArmsTheAnyFrameWake) {
    if (!kSelectiveSuspend) {
        upWithCapture(std::string("traffic = none\n") + kLinkChangeWake);
        EXPECT_EQ(set(kOidPmParameters, pmParameters(0, 0, 0x10)), st::kInvalidData);
        EXPECT_EQ(set(kOidPmParameters, pmParameters(0, 0, 0x2)), st::kInvalidData);
        ASSERT_EQ(set(kOidPmParameters, pmParameters(0, 0, 0x13)), st::kSuccess);
        const auto w = sleepWrites();
        EXPECT_EQ(w.at(0x14) & 0x2, 0u);
        EXPECT_EQ(w.at(0x14) & 0x4, 0x4u);  // the link is up: it wakes on the link going down
        EXPECT_EQ(w.at(0x140) & 0x4000, 0u);
        return;
    }
    upWithCapture("traffic = none\n");
    ASSERT_EQ(set(kOidPmParameters, pmParameters(0, 0, 0x10)), st::kSuccess);
    const auto w = sleepWrites();
    EXPECT_EQ(w.at(0x14) & 0x2, 0x2u);
    EXPECT_EQ(w.at(0x140), 0x6AF0u | 0x100u);
    EXPECT_EQ(w.at(0x600) & 0xF3, 0xF0u);
}

TEST_F(Qe1677PatternTest, OffloadStatusesFollowTheList) {
    upWithCapture("traffic = none\n");
    const Bytes mac(6, 0x11);
    EXPECT_EQ(set(kOidAddProtocolOffload, arpOffload(1, kPartnerIp, kHostIp, mac)), st::kSuccess);
    EXPECT_EQ(set(kOidAddProtocolOffload, arpOffload(2, kPartnerIp, kHostIp, mac)), st::kResources);
    EXPECT_EQ(set(kOidAddProtocolOffload, nsOffload(3, kPartnerIp6, kSolicitedNode, mac, kHostIp6, kHostIp6)),
              st::kSuccess);
    EXPECT_EQ(set(kOidAddProtocolOffload, nsOffload(4, kPartnerIp6, kSolicitedNode, mac, kHostIp6, kHostIp6)),
              st::kSuccess);
    EXPECT_EQ(set(kOidAddProtocolOffload, arpOffload(5, kPartnerIp, kHostIp, mac)), kOffloadListFull);
    EXPECT_EQ(set(kOidAddProtocolOffload, nsOffload(6, kPartnerIp6, kSolicitedNode, mac, kHostIp6, kHostIp6)),
              kOffloadListFull);
    EXPECT_EQ(set(kOidRemoveProtocolOffload, Bytes{3, 0, 0, 0}), st::kSuccess);
    EXPECT_EQ(set(kOidRemoveProtocolOffload, Bytes{3, 0, 0, 0}), st::kInvalidParameter);
    EXPECT_EQ(set(kOidAddProtocolOffload, Bytes(239, 0)), st::kInvalidLength);
    EXPECT_EQ(set(kOidAddProtocolOffload, protocolOffload(3, 7, {})), st::kNotSupported);  // RSN rekey
}

}  // namespace
}  // namespace qe1677::test
