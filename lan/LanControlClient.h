#pragma once
// The tools' side of the Ethernet drivers' control channel. One client serves both families:
// a family row names the control device, the process-wide handle and adapter count, and the codes
// the family reports its failures with. Every request is one zeroed 4096-byte buffer, version
// 2.1, passed as input and output; the adapter index goes into the slot field unchanged.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "drivers/common/LanIoctl.h"
#include "lan/L3LanServices.h"
#include "lan/LanAdapterRecord.h"

// The default image of a chip in the folder "UI" (restore); `macFile` for a MAC-only EEPROM,
// null where the family has none.
struct LanDefaultImage {
    std::uint16_t chip;
    const char* file;
    const char* macFile;
};

struct LanFamilyRow {
    const char* openName;            // "\\.\NAME" of the family's control device
    LanDriverHandle* driver;         // g_qe1377Driver or g_qe1677Driver
    std::uint32_t* adapterCount;     // the family's count of the last discovery
    // Result codes: a device I/O call that failed with system error 2, 5 or 6, with any other
    // error (also a failed preparatory or closing step of a sequence), and a non-zero driver
    // status.
    LanLastError fileNotFound;
    LanLastError accessDenied;
    LanLastError invalidHandle;
    LanLastError systemFailure;
    LanLastError driverStatus;
    // A failed erase-all: 0 reports the erase request's own code.
    LanLastError eraseFailure;

    // The services.
    LanFamilyCode familyCode;
    std::span<const std::uint16_t> chips;  // the chip IDs of the family
    LanLastError badIndex;                 // an adapter index beyond the count
    LanLastError notFound;                 // open of a record no discovery filled
    const char* adapterWord;               // "LANAdapterIndex" or "PCIEAdapterIndex"
    bool macOnlyEeprom;                    // EEPROM images holding the MAC address alone (0xAA)
    std::span<const LanDefaultImage> defaultImages;  // restore's files, by chip ID
    bool restoresOnlyEepromText;           // restore needs "EEPROM" (else only OTP is refused)
    bool programResultIsReset;             // program_file answers its closing reset's result
};

extern const LanFamilyRow kQE1377Family;
extern const LanFamilyRow kQE1677Family;

// The longest data run a request carries: the buffer behind the header.
inline constexpr std::uint16_t LAN_MAX_BLOCK = LAN_IOCTL_DATA_SIZE;

// Opens the family's control device (read and write, shared, existing) into its handle, closing a
// handle still open first. 0, or the code of the system error: 2 and 5 as the family maps them,
// any other its system failure.
LanLastError lan_open_driver(const LanFamilyRow& family);
// Closes the family's handle (a failure is ignored) and marks it as no handle.
void lan_close_driver(const LanFamilyRow& family);

// A zeroed request of the current version for adapter `index`, with its argument word.
LanIoctlRequest lan_request(LanIoctlCommand command, int index, std::uint32_t argument = 0);
// One request on the family's handle with `inputLength` bytes in and the whole buffer out; the
// answer is left in `request`. `returned` (may be null) gets the answer length.
LanLastError lan_send(const LanFamilyRow& family, LanIoctlRequest& request,
                      std::uint32_t inputLength, std::uint32_t* returned = nullptr);

LanLastError lan_eeprom_read_byte(const LanFamilyRow& family, int index, std::uint16_t offset,
                                  std::uint8_t& byte);
// `length` bytes from `offset`; a block over LAN_MAX_BLOCK is refused unsent (system failure).
LanLastError lan_eeprom_read_block(const LanFamilyRow& family, int index, std::uint16_t offset,
                                   std::uint16_t length, std::uint8_t* bytes);
// One EEPROM command word (write enable, write disable, erase all).
LanLastError lan_eeprom_command(const LanFamilyRow& family, int index, std::uint32_t word);
// One byte between write enable and write disable.
LanLastError lan_eeprom_write_byte(const LanFamilyRow& family, int index, std::uint16_t offset,
                                   std::uint8_t byte);
// `length` bytes from EEPROM offset 0 between write enable and write disable.
LanLastError lan_eeprom_write_block(const LanFamilyRow& family, int index, std::uint16_t length,
                                    const std::uint8_t* data);
// Write enable, erase all, and write disable again, so the part is never left open for writes.
// The erase's code is the result: the QE1377 family reports the request's own code, the QE1677
// family its system failure for any failure.
LanLastError lan_eeprom_erase_all(const LanFamilyRow& family, int index);

// `length` bytes of OTP from `offset`, between the read command and power down. A failed call
// sends no power down.
LanLastError lan_otp_read_block(const LanFamilyRow& family, int index, std::uint16_t offset,
                                std::uint16_t length, std::uint8_t* bytes);
// `length` bytes programmed at `offset`, between the program command and power down (closing as
// the EEPROM writes do).
LanLastError lan_otp_write_block(const LanFamilyRow& family, int index, std::uint16_t offset,
                                 std::uint16_t length, const std::uint8_t* data);

// A text the driver answers for a slot (LAN_CMD_LOCATION, LAN_CMD_DRIVER_KEY, LAN_CMD_PDO_NAME):
// UTF-16 with its terminating zero, at most 256 bytes. `text` gets the answer's bytes and is
// left as it was beyond them; `length` (may be null) their count.
inline constexpr std::size_t LAN_TEXT_ANSWER_SIZE = 256;
LanLastError lan_read_text(const LanFamilyRow& family, int index, LanIoctlCommand command,
                           std::array<std::uint8_t, LAN_TEXT_ANSWER_SIZE>& text,
                           std::size_t* length = nullptr);

// The EEPROM's size, 256 or 512, without ever writing byte 0. Bytes 0 and 256, then 255 and 511,
// are compared: a differing pair means 512. Equal pairs leave the question open, so the
// complement of byte 255 is written at 511 and byte 255 read again (changed: 256, unchanged:
// 512), and the byte written over is restored, also when a step after the mark fails. A driver
// that refuses writes (read-only) answers 256 with code 0. Any other failing step: size 0 and
// its code.
// `byte0` (may be null) gets byte 0, which the probe reads first, once it was read.
LanLastError lan_probe_eeprom_size(const LanFamilyRow& family, int index, std::uint32_t& size,
                                   std::uint8_t* byte0 = nullptr);

