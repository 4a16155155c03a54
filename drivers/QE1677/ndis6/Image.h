#pragma once
// Which of the driver's two images these sources build: the NDIS 6.30 image by default, the
// NDIS 6.20 image when QE1677_NDIS620 is defined. Each image keeps its code in a namespace of its
// own inside qe1677 (inline, so the sources name everything qe1677::...), so that one program can
// link both images.

#if defined(QE1677_NDIS620)
#define QE1677_IMAGE n620
#else
#define QE1677_IMAGE n630
#endif

namespace qe1677::inline QE1677_IMAGE {

#if defined(QE1677_NDIS620)
inline constexpr unsigned kNdisMinorVersion = 20;
#else
inline constexpr unsigned kNdisMinorVersion = 30;
#endif

// What tells the two images apart beyond the NDIS version they are written for (the revisions
// and sizes of its records). NDIS 6.20 has no selective suspend and no wake reason indication,
// and the NDIS 6.20 image has NDIS call its hang check, which answers for the resets the driver
// needs, in place of asking for them with NdisMResetMiniport.
inline constexpr bool kSelectiveSuspend = kNdisMinorVersion >= 30;
inline constexpr bool kWakeReason = kNdisMinorVersion >= 30;
inline constexpr bool kHangCheck = kNdisMinorVersion < 30;

}  // namespace qe1677
