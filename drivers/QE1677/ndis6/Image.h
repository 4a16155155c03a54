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
