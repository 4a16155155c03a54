/*
 * Maps readable names onto the 32-bit numbers that a miniport's request handler compares against
 * and that a protocol puts into a request. Nothing here runs or holds state: each name is a
 * compile-time constant, usable as a case label. Most are literals grouped by number range, while
 * a few forward to names declared in the included headers. A second namespace holds status codes,
 * which travel the other way, from miniport to protocol.
 */
#pragma once
// The object identifiers of NDIS requests, and the status codes of the indications that answer
// them, by their public values: general, statistics, 802.3, offload, receive scaling and filter,
// power management. Miniports and tests name them from here.

#include "kernel/ndis/Miniport.h"
#include "kernel/ndis/Ndis.h"

namespace kern::ndis::oid {

// ---- general
constexpr Oid kGenSupportedList = 0x00010101;
constexpr Oid kGenHardwareStatus = 0x00010102;
constexpr Oid kGenMediaSupported = 0x00010103;
constexpr Oid kGenMediaInUse = 0x00010104;
constexpr Oid kGenMaximumLookahead = 0x00010105;
// Counts the payload without the link header, while kGenMaximumTotalSize includes it: plain
// Ethernet answers 1500 here and 1514 there. Mixing up the two shifts every size check by 14
// bytes.
constexpr Oid kGenMaximumFrameSize = 0x00010106;
// The answer is in units of 100 bits per second, so a 1 Gb/s link reports 10,000,000.
constexpr Oid kGenLinkSpeed = 0x00010107;
constexpr Oid kGenTransmitBufferSpace = 0x00010108;
constexpr Oid kGenReceiveBufferSpace = 0x00010109;
constexpr Oid kGenTransmitBlockSize = 0x0001010A;
constexpr Oid kGenReceiveBlockSize = 0x0001010B;
constexpr Oid kGenVendorId = 0x0001010C;
constexpr Oid kGenVendorDescription = 0x0001010D;
constexpr Oid kGenCurrentPacketFilter = 0x0001010E;
constexpr Oid kGenCurrentLookahead = 0x0001010F;
constexpr Oid kGenDriverVersion = 0x00010110;
constexpr Oid kGenMaximumTotalSize = 0x00010111;
constexpr Oid kGenMacOptions = 0x00010113;
constexpr Oid kGenMediaConnectStatus = 0x00010114;
constexpr Oid kGenMaximumSendPackets = 0x00010115;
constexpr Oid kGenVendorDriverVersion = 0x00010116;
constexpr Oid kGenPhysicalMedium = 0x00010202;
constexpr Oid kGenReceiveScaleCapabilities = 0x00010203;
constexpr Oid kGenReceiveScaleParameters = 0x00010204;
constexpr Oid kGenMediaConnectStatusEx = 0x00010207;
constexpr Oid kGenLinkState = 0x00010209;
constexpr Oid kGenLinkParameters = 0x0001020A;
constexpr Oid kGenInterruptModeration = 0x0001020B;
constexpr Oid kGenVlanId = 0x0001021C;
// Forwards to the constant the included headers declare, so both names stay one value; a literal
// here could drift from it.
constexpr Oid kGenMiniportRestartAttributes = kOidGenMiniportRestartAttributes;
constexpr Oid kGenReceiveHash = 0x0001021F;
// The receive filter identifiers are numbered within the general range, so a handler can't tell
// them from general ones by the high bytes alone.
constexpr Oid kReceiveFilterAllocateQueue = 0x00010223;
constexpr Oid kReceiveFilterFreeQueue = 0x00010224;
constexpr Oid kReceiveFilterQueueParameters = 0x00010226;
constexpr Oid kReceiveFilterSetFilter = 0x00010227;
constexpr Oid kReceiveFilterClearFilter = 0x00010228;
constexpr Oid kReceiveFilterQueueAllocationComplete = 0x0001022B;

// ---- statistics
constexpr Oid kGenXmitOk = 0x00020101;
constexpr Oid kGenRcvOk = 0x00020102;
constexpr Oid kGenXmitError = 0x00020103;
constexpr Oid kGenRcvError = 0x00020104;
constexpr Oid kGenRcvNoBuffer = 0x00020105;
constexpr Oid kGenStatistics = 0x00020106;
constexpr Oid kGenDirectedBytesXmit = 0x00020201;
constexpr Oid kGenDirectedFramesXmit = 0x00020202;
constexpr Oid kGenMulticastBytesXmit = 0x00020203;
constexpr Oid kGenMulticastFramesXmit = 0x00020204;
constexpr Oid kGenBroadcastBytesXmit = 0x00020205;
constexpr Oid kGenBroadcastFramesXmit = 0x00020206;
constexpr Oid kGenDirectedBytesRcv = 0x00020207;
constexpr Oid kGenDirectedFramesRcv = 0x00020208;
constexpr Oid kGenMulticastBytesRcv = 0x00020209;
constexpr Oid kGenMulticastFramesRcv = 0x0002020A;
constexpr Oid kGenBroadcastBytesRcv = 0x0002020B;
constexpr Oid kGenBroadcastFramesRcv = 0x0002020C;
constexpr Oid kGenRcvCrcError = 0x0002020D;
constexpr Oid kGenTransmitQueueLength = 0x0002020E;
constexpr Oid kGenBytesRcv = 0x00020219;
constexpr Oid kGenBytesXmit = 0x0002021A;
constexpr Oid kGenRcvDiscards = 0x0002021B;
constexpr Oid kGenXmitDiscards = 0x0002021C;

// ---- 802.3
constexpr Oid k8023PermanentAddress = 0x01010101;
constexpr Oid k8023CurrentAddress = 0x01010102;
constexpr Oid k8023MulticastList = 0x01010103;
// Bounds the number of addresses a protocol may set through k8023MulticastList.
constexpr Oid k8023MaximumListSize = 0x01010104;
// An offload identifier despite its place here: its number lies in the 802.3 range, not with the
// 0xFC ones below.
constexpr Oid kOffloadEncapsulation = 0x0101010A;
constexpr Oid k8023RcvErrorAlignment = 0x01020101;
constexpr Oid k8023XmitOneCollision = 0x01020102;
constexpr Oid k8023XmitMoreCollisions = 0x01020103;
constexpr Oid k8023XmitDeferred = 0x01020201;
constexpr Oid k8023XmitMaxCollisions = 0x01020202;
constexpr Oid k8023RcvOverrun = 0x01020203;
constexpr Oid k8023XmitUnderrun = 0x01020204;
constexpr Oid k8023XmitHeartbeatFailure = 0x01020205;
constexpr Oid k8023XmitTimesCrsLost = 0x01020206;
constexpr Oid k8023XmitLateCollisions = 0x01020207;

// ---- task offload
constexpr Oid kTcpTaskOffload = 0xFC010201;
// Identifiers from here on have the top bit set, so they turn negative in a signed 32-bit integer
// and then sort below the general ones. Keep them in the unsigned type.
constexpr Oid kTcpOffloadParameters = 0xFC01020C;
constexpr Oid kTcpConnectionOffloadHardwareCapabilities = 0xFC01020F;

// ---- power management
constexpr Oid kPnpCapabilities = 0xFD010100;
// Like kPnpEnableWakeUp and kPmParameters below, shares the value of the name the headers already
// use.
constexpr Oid kPnpSetPower = kOidPnpSetPower;
constexpr Oid kPnpQueryPower = 0xFD010102;
constexpr Oid kPnpAddWakeUpPattern = 0xFD010103;
constexpr Oid kPnpRemoveWakeUpPattern = 0xFD010104;
constexpr Oid kPnpEnableWakeUp = kOidPnpEnableWakeUp;
constexpr Oid kPmParameters = kOidPmParameters;
constexpr Oid kPmAddWolPattern = 0xFD01010A;
constexpr Oid kPmRemoveWolPattern = 0xFD01010B;
constexpr Oid kPmAddProtocolOffload = 0xFD01010D;
constexpr Oid kPmRemoveProtocolOffload = 0xFD01010F;

}  // namespace kern::ndis::oid

namespace kern::ndis::status {
// Indications that answer requests.
constexpr NdisStatus kTaskOffloadCurrentConfig = 0x40020006;
// The leading 4 marks an informational status, not an error (those lead with C), so a handler must
// compare the whole code to recognise it.
constexpr NdisStatus kReceiveQueueState = 0x4002000D;
}  // namespace kern::ndis::status
