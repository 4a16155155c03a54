#pragma once
// Byte 0 of an image for the memory it is about to be written to.

#include "lan/LanAdapterRecord.h"

// OTP: the target signature; an image that becomes a second OTP image has its pointer bytes
// moved into the OTP's upper half (+0x80). Any other memory: 0xAA for a QE1677 MAC-only EEPROM,
// else 0xA5; an image read from the second OTP image has its pointers moved back (-0x80).
// Only QE1377 images have pointer bytes: in a QE1677 image the same bytes are user init entries,
// which are never shifted.
void set_image_signature(LanAdapterRecord& record, LanMemoryType memoryType);
