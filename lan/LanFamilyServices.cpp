/*
 * Carries out the adapter operations both driver families share: opening and closing, finding the
 * memory a device configures from, and programming, verifying, dumping and erasing its EEPROM or
 * OTP. The family row supplies what differs, such as codes, chips and default files. The methods
 * pass their findings on through the adapter's record: detection fills the memory in use and the
 * EEPROM size, loading fills the image and the work area, and writing takes both from there.
 * Programming therefore has to run in the order detect, select, check, load, write, verify, reset.
 */
#include "lan/LanFamilyServices.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <vector>

#include "hub/access/Log.h"
#include "hub/services/FileHelpers.h"
#include "lan/LanErrors.h"
#include "lan/LanMemory.h"
#include "platform/Files.h"
#include "platform/Time.h"

namespace {

// Both OTP images share the one signature byte at offset 0. The first image's data follow it from
// offset 1; the second image's data start at 0x101, which leaves them offsets 0x101 to 0x1FF, 255
// bytes.
constexpr std::uint32_t kOtpSize = 512;
constexpr std::uint32_t kFirstImageData = 1;
constexpr std::uint32_t kSecondImageData = 0x101;
constexpr std::uint32_t kSecondImageBase = 0x100;

bool otp_blank(std::uint8_t signature) {
    return signature == 0x00 || signature == 0x01;
}

// The codes of an OTP that takes no image: full, or with an invalid signature; they say
// whether an EEPROM is there.
LanLastError otp_full_code(const LanAdapterRecord& record) {
    return record.eepromSize != 0 ? LAN_ERROR_OTP_FULL_EEPROM : LAN_ERROR_OTP_FULL;
}
LanLastError otp_invalid_code(const LanAdapterRecord& record) {
    return record.eepromSize != 0 ? LAN_ERROR_OTP_SIGNATURE_EEPROM : LAN_ERROR_OTP_SIGNATURE;
}

// The target signature set here lasts only until load_input_file clears the work area; for an OTP
// target with a device, check_otp_writable then chooses it again from the OTP just read.
// otpWriteStart lies outside the work area and stays.
void choose_first_otp_image(LanAdapterRecord& record) {
    record.image[0] = LAN_SIGNATURE_OTP_FIRST;
    record.work.targetSignature = LAN_SIGNATURE_OTP_FIRST;
    record.otpWriteStart = kFirstImageData;
}

void choose_second_otp_image(LanAdapterRecord& record) {
    record.image[0] = LAN_SIGNATURE_OTP_SECOND;
    record.work.targetSignature = LAN_SIGNATURE_OTP_SECOND;
    record.otpWriteStart = kSecondImageData;
}

// The end of the first image's farthest string: the pair at 70/71 first, then the others in the
// order below; a pair is taken only when its word address is beyond the greatest so far.
std::uint32_t farthest_string_end(const LanImage& image) {
    // Each number is the offset of a length byte, and the byte after it is the string's word
    // address, hence the factor 2. Only the pair with the greatest address is measured, and a tie
    // keeps the earlier one. With 10 and 0x40 at 70/71 and 20 and 0x50 at 63/64, the second pair
    // wins and the end is 20 + 2 * 0x50 = 180.
    constexpr std::size_t kOrder[] = {63, 65, 61, 45, 43, 41, 39, 37, 59, 57, 55, 53, 51, 49, 47};
    std::size_t chosen = 70;
    for (const std::size_t length : kOrder) {
        if (image[length + 1] > image[chosen + 1]) chosen = length;
    }
    return image[chosen] + 2u * image[chosen + 1];
}

// A verify compares at most one memory's bytes.
bool verify_length_fits(LanAdapterRecord& record, std::uint32_t length) {
    // The limit is also the size of the local buffers in VerifyEEPROM and VerifyOTP, so a longer
    // length must not get past this test.
    if (length <= kOtpSize) return true;
    LogMessage(0, "Invalid eeprom size\n");
    record.lastError = QE1377_ERROR_VERIFY_SIZE;
    return false;
}

// `pattern` must take six integers in the order month, day, year, hour, minute, second. The longer
// of the two patterns read_memory passes gives 35 characters, well inside the buffer.
std::string dump_path(const char* pattern, const plat::LocalTime& t) {
    char name[64];
    std::snprintf(name, sizeof name, pattern, t.month, t.day, t.year, t.hour, t.minute, t.second);
    return plat::joinPath(plat::currentDirectory(), name);
}

}  // namespace

bool lan_adapter_ready(const LanFamilyRow& family, int index, const char* noHandle,
                       const char* badIndex) {
    // `named` keeps a wild index away from the record table: -1 is only logged, while an index
    // inside the table but beyond the count still gets the code in its own record. It also
    // short-circuits the cast below, so a negative index is never turned into a large unsigned
    // number.
    const bool named = index >= 0 && index < LAN_MAX_ADAPTERS;
    if (!lan_driver_open(*family.driver)) {
        LogMessage(0, "%s", noHandle);
        if (named) lan_record(index).lastError = QE1377_ERROR_INVALID_HANDLE;
        return false;
    }
    const std::uint32_t count = *family.adapterCount;
    if (!named || static_cast<std::uint32_t>(index) >= count) {
        if (named) lan_record(index).lastError = family.badIndex;
        LogMessage(0, "%s%d,Total lan adapters were found %u", badIndex, index, count);
        return false;
    }
    return true;
}

// Finds the memory the device configures from by its signature byte. The EEPROM is asked first, so
// a valid EEPROM signature wins over anything in the OTP; the OTP is read only when the EEPROM is
// absent or its byte 0 is not a signature the family knows. Besides the text, a match leaves
// eepromSize, memoryInUse and image[0] for the programming steps.
int LanFamilyServices::get_lan_memory(int index, std::string& memory) {
    if (m_family.familyCode == LAN_FAMILY_QE1677) LogMessage(0, "get_lan_memory : %d", index);
    LanAdapterRecord& record = lan_record(index);
    LanMemoryOperation operation(record);
    std::uint32_t size = 0;
    std::uint8_t byte = 0;
    // A failed probe counts as no EEPROM.
    lan_probe_once(m_family, index, size, &byte);
    record.eepromSize = size;
    if (size != 0) {
        // Byte 0 came with the probe.
        record.lastError = 0;
        record.image[0] = byte;
        if (byte == LAN_SIGNATURE_EEPROM) {
            memory = "EEPROM";
            record.memoryInUse = LAN_MEMORY_EEPROM;
            return 1;
        }
        if (m_family.macOnlyEeprom && byte == LAN_SIGNATURE_EEPROM_MAC) {
            memory = "EEPROM_MAC";
            record.memoryInUse = LAN_MEMORY_EEPROM_MAC;
            return 1;
        }
    }
    const LanLastError code = lan_otp_read_once(m_family, index, 0, 1, &byte);
    record.lastError = code;
    if (code != 0) {
        LogMessage(0, "get_lan_memory(): Failed to read OTP memory, error: %d", code);
        return 0;
    }
    record.image[0] = byte;
    if (byte == LAN_SIGNATURE_OTP_FIRST) {
        LogMessage(0, "Device is configured using values from byte offset 1 in the OTP");
        memory = "OTP_0x01";
        record.otpImage = 1;
        record.memoryInUse = LAN_MEMORY_OTP;
        return 1;
    }
    if (byte == LAN_SIGNATURE_OTP_SECOND) {
        LogMessage(0, "Device is configured using values from byte offset 0x101 in the OTP");
        memory = "OTP_0x101";
        record.memoryInUse = LAN_MEMORY_OTP;
        record.otpImage = 2;
        return 1;
    }
    memory.clear();
    const bool blank = otp_blank(byte);
    // A readable OTP that configures nothing ends here. Whether an EEPROM answered and whether the
    // OTP is blank pick one of four codes: with a 256-byte EEPROM and an OTP byte of 0x01 it is
    // LAN_ERROR_EEPROM_OTP_BLANK.
    if (size == 0) {
        LogMessage(0, blank ? "EEPROM Absent and OTP is not configured"
                            : "EEPROM is Absent and OTP is with invalid signature");
        record.lastError = blank ? LAN_ERROR_NOT_CONFIGURED : LAN_ERROR_OTP_SIGNATURE;
    } else {
        LogMessage(0, blank ? "EEPROM and OTP are not configured"
                            : "EEPROM is not configured and OTP is with invalid signature");
        record.lastError = blank ? LAN_ERROR_EEPROM_OTP_BLANK : LAN_ERROR_OTP_SIGNATURE_EEPROM;
    }
    return 0;
}

// The chip ID is the upper 16 bits of the value read: 0x16770010 gives chip 0x1677 and the text
// "QE1677". Text and chipId are set before the family check, so the caller has them even when the
// chip is unknown to the family and the answer is 0.
int LanFamilyServices::get_sku(int index, std::string& sku) {
    std::uint32_t value = 0;
    if (!lan_reg_read(index, 0, 1, &value)) return 0;
    LanAdapterRecord& record = lan_record(index);
    record.chipId = static_cast<std::uint16_t>(value >> 16);
    char text[16];
    std::snprintf(text, sizeof text, "QE%04X", record.chipId);
    sku = text;
    if (std::ranges::find(m_family.chips, record.chipId) == m_family.chips.end()) {
        record.familyCode = LAN_FAMILY_UNKNOWN;
        LogMessage(0, "get_sku() , Failed, %s %d", m_family.adapterWord, index);
        return 0;
    }
    record.familyCode = m_family.familyCode;
    LogMessage(0, "get_sku() , %s %d,SKU Name : %s ", m_family.adapterWord, index, text);
    return 1;
}

// A record that is already open is refused with the family's not-found code, so each open needs a
// close before the next one.
int LanFamilyServices::OrvLANOpen(int index) {
    if (!adapter_ready(
            index, "OrvLANOpen : Invalid Driver handle",
            "OrvLANOpen : Invalid LAN adapter index ")) {
        return 0;
    }
    LanAdapterRecord& record = lan_record(index);
    if (record.state != LAN_ADAPTER_FOUND && record.state != LAN_ADAPTER_CLOSED) {
        LogMessage(0, "OrvLANOpen failed : Adaptor Index: %d was not initialized", index);
        record.lastError = m_family.notFound;
        return 0;
    }
    record.state = LAN_ADAPTER_OPEN;
    std::string sku;
    get_sku(index, sku);  // an unknown chip still opens; the last error then says so
    LogMessage(0, "OrvLANOpen Success: %s : %d", m_family.adapterWord, index);
    return 1;
}

// Closing an adapter that is not open does nothing and leaves its services object in place; only
// the move from open to closed releases it.
void LanFamilyServices::OrvLANClose(int index) {
    if (!adapter_ready(
            index, "OrvLANClose : Invalid Driver handle",
            "OrvLANClose : Invalid lan adapter index ")) {
        return;
    }
    LanAdapterRecord& record = lan_record(index);
    if (record.state != LAN_ADAPTER_OPEN) return;
    record.state = LAN_ADAPTER_CLOSED;
    record.openIndex = -1;
    // The record owns this object: nothing of it may be used once it is released.
    const char* adapterWord = m_family.adapterWord;
    record.services.reset();
    LogMessage(0, "OrvLANClose : Sucesss , %s : %d", adapterWord, index);
}

// Unlike OrvLANClose, this releases the services object of each counted record whatever its state,
// so an adapter that was found but not opened is freed too. The count is not cleared: later calls
// are stopped by the handle, which lan_adapter_ready tests first.
void lan_close_all(const LanFamilyRow& family, const char* name) {
    const std::uint32_t count = std::min<std::uint32_t>(*family.adapterCount, LAN_MAX_ADAPTERS);
    for (std::uint32_t i = 0; i < count; ++i) {
        LanAdapterRecord& record = lan_record(static_cast<int>(i));
        if (record.state == LAN_ADAPTER_OPEN) {
            record.state = LAN_ADAPTER_CLOSED;
            record.openIndex = -1;
        }
        record.services.reset();
    }
    lan_close_driver(family);
    LogMessage(0, "%s : Success", name);
}

int LanFamilyServices::check_memory_selection(int index) {
    if (!adapter_ready(index, "Invalid Driver handle",
                       "Invalid lan adapter index ")) {
        return 0;
    }
    LanAdapterRecord& record = lan_record(index);
    // The OTP is not programmed while the device configures from its EEPROM.
    if (record.memoryInUse == LAN_MEMORY_EEPROM && record.memorySelection == LAN_MEMORY_OTP) {
        record.lastError = LAN_ERROR_OTP_WHILE_EEPROM;
        return 0;
    }
    return 1;
}

// Decides whether the selected memory can take an image and, for the OTP, which of its two images.
// With `read` 1 the OTP is fetched first; otherwise the decision uses otpBuffer[0] as it stands.
// After an offline load of an EEPROM file that byte is 0, so selecting the OTP takes the blank
// branch and chooses the first image.
int LanFamilyServices::check_image_signature(int index, int read) {
    LanAdapterRecord& record = lan_record(index);
    const LanMemoryType inUse = record.memoryInUse;
    const LanMemoryType selected = record.memorySelection;
    if (selected == LAN_MEMORY_OTP && read == 1) {
        // Deciding on an OTP that could not be read would rest on stale bytes: refuse.
        if (lan_otp_read_once(m_family, index, 0, kOtpSize, record.otpBuffer.data()) != 0) {
            LogMessage(0, "Failed to read OTP Block");
            record.lastError = LAN_ERROR_OTP_READ;
            return 0;
        }
    }
    const std::uint8_t otp0 = record.otpBuffer[0];
    const bool eepromTarget = selected == LAN_MEMORY_EEPROM ||
                              (m_family.macOnlyEeprom && selected == LAN_MEMORY_EEPROM_MAC);
    const auto refuse = [&record](LanLastError code) {
        record.lastError = code;
        return 0;
    };
    if (inUse == selected && selected != LAN_MEMORY_OTP) return 1;
    if (inUse == selected) {
        // The device configures from the OTP already: a second image needs no room test here.
        if (otp_blank(otp0)) {
            choose_first_otp_image(record);
            return 1;
        }
        // For a load with a device, the room is tested later: check_otp_writable refuses when the
        // first image reaches past 256 bytes.
        if (otp0 == LAN_SIGNATURE_OTP_FIRST) {
            choose_second_otp_image(record);
            return 1;
        }
        return refuse(otp0 == LAN_SIGNATURE_OTP_SECOND ? otp_full_code(record)
                                                       : otp_invalid_code(record));
    }
    if (eepromTarget) {
        if (record.eepromSize != 0) {
            record.image[0] =
                selected == LAN_MEMORY_EEPROM_MAC ? LAN_SIGNATURE_EEPROM_MAC : LAN_SIGNATURE_EEPROM;
            return 1;
        }
        // No EEPROM: the code tells the state of the OTP, whose byte 0 the image holds here.
        const std::uint8_t image0 = record.image[0];
        if (otp_blank(image0)) return refuse(LAN_ERROR_NOT_CONFIGURED);
        if (image0 == LAN_SIGNATURE_OTP_SECOND) return refuse(LAN_ERROR_OTP_FULL);
        if (image0 == LAN_SIGNATURE_OTP_FIRST) {
            // The test gets the image and not otpBuffer, since this method reads the OTP into
            // otpBuffer only when the OTP is selected. Both codes refuse; the first tells the
            // caller that the OTP could still take a second image.
            return refuse(second_otp_image_fits(record, record.image.data())
                              ? LAN_ERROR_NO_EEPROM_OTP_ROOM
                              : LAN_ERROR_OTP_FULL);
        }
        return refuse(LAN_ERROR_OTP_SIGNATURE);
    }
    if (selected == LAN_MEMORY_OTP) {
        if (otp_blank(otp0)) {
            choose_first_otp_image(record);
            return 1;
        }
        // Unlike the branch for an OTP already in use, the room is tested here. A first image
        // without room falls through to the next test and is reported as a full OTP.
        if (otp0 == LAN_SIGNATURE_OTP_FIRST &&
            second_otp_image_fits(record, record.otpBuffer.data())) {
            choose_second_otp_image(record);
            return 1;
        }
        if (otp0 == LAN_SIGNATURE_OTP_FIRST || otp0 == LAN_SIGNATURE_OTP_SECOND) {
            return refuse(otp_full_code(record));
        }
        return refuse(otp_invalid_code(record));
    }
    return 0;
}

// Reads the whole OTP over the image, so whatever the image held is lost; load_input_file calls it
// before it copies the file in. The signature then decides: a blank OTP takes a first image, a
// first image with room behind it takes a second, and anything else is refused.
int LanFamilyServices::check_otp_writable(int index, LanAdapterRecord& record) {
    if (lan_otp_read_once(m_family, index, 0, kOtpSize, record.image.data()) != 0) {
        LogMessage(0, "Failed to read OTP Block");
        record.lastError = LAN_ERROR_OTP_READ;
        return 0;
    }
    const std::uint8_t signature = record.image[0];
    if (otp_blank(signature)) {
        record.work.targetSignature = LAN_SIGNATURE_OTP_FIRST;
        record.work.otpDataStart = 0;
        return 1;
    }
    if (signature == LAN_SIGNATURE_OTP_SECOND) {
        LogMessage(0, "Device OTP full (Signature 0xF7), cannot write OTP\n");
        record.lastError = otp_full_code(record);
        return 0;
    }
    if (signature != LAN_SIGNATURE_OTP_FIRST) {
        LogMessage(0, "Invalid Signature ( %x )found in OTP, cannot write OTP\n", signature);
        record.lastError = otp_invalid_code(record);
        return 0;
    }
    // The end is the first offset the string does not use, so exactly 256 still passes: the second
    // image's data begin at 257. An end of 258 is refused.
    const std::uint32_t end = farthest_string_end(record.image);
    if (end > 256) {
        LogMessage(0, "OTP already using %u bytes. Cannot write OTP\n", end);
        record.lastError = otp_full_code(record);
        return 0;
    }
    record.work.targetSignature = LAN_SIGNATURE_OTP_SECOND;
    record.work.otpDataStart = kSecondImageData;
    return 1;
}

// `offline` separates two uses. With a device, the target is tested or its capacity probed before
// the file is opened; without one, the file's own signature tells which memory it stands for and
// sets memoryInUse much as get_lan_memory would.
int LanFamilyServices::load_input_file(int index, int offline, LanMemoryType memoryType,
                                       const std::string& path) {
    LanAdapterRecord& record = lan_record(index);
    // Clearing first keeps the target signature and byte count of an earlier load out of this one.
    // The 512 bytes hold for the OTP and for offline work; an EEPROM target with a device replaces
    // them by the probed 256 or 512.
    record.work = LanWorkArea{};
    record.work.capacity = kOtpSize;
    const bool eepromTarget = memoryType == LAN_MEMORY_EEPROM ||
                              (m_family.macOnlyEeprom && memoryType == LAN_MEMORY_EEPROM_MAC);
    if (!offline && memoryType == LAN_MEMORY_OTP && !check_otp_writable(index, record)) {
        LogMessage(0, "Error in OTP Content, error: %d", record.lastError);
        return 0;
    }
    if (!offline && eepromTarget) {
        std::uint32_t size = 0;
        record.lastError = lan_probe_once(m_family, index, size);
        if (record.lastError != 0) {
            LogMessage(0, "Get EEPROM size failed, lan adapter index %d, Error code : 0x%04x",
                       index, record.lastError);
            return 0;
        }
        record.work.capacity = size;
    }
    const std::string extension = FileExtension(path);
    if (extension == "ini") return load_ini_file(index, offline, memoryType, path);
    if (extension != "bin") {
        LogMessage(0, "Invalid file extension %s", path.c_str());
        record.lastError = LAN_ERROR_FILE_TYPE;
        return 0;
    }
    const std::optional<std::string> contents = plat::readFile(path);
    if (!contents) {
        LogMessage(0, "No file %s was found\n", path.c_str());
        return 0;
    }
    if (contents->empty()) {
        LogMessage(0, "Error reading signature (first byte) from binary file\n");
        return 0;
    }
    // Copies at most `room` bytes of the file, starting at `from`, to the front of the image and
    // answers how many; the rest of the image stays as it was. A 200-byte file asked for from
    // 0x100 gives count 0, and the inner min keeps the iterator at the file's end instead of past
    // it.
    const auto load = [&](std::size_t from, std::size_t room) {
        const std::size_t count =
            contents->size() > from ? std::min(contents->size() - from, room) : 0;
        std::copy_n(
            contents->begin() + static_cast<std::ptrdiff_t>(std::min(from, contents->size())),
            count, record.image.begin());
        return static_cast<std::uint32_t>(count);
    };
    const auto signature = static_cast<std::uint8_t>((*contents)[0]);
    record.image[0] = signature;
    if (!offline) {
        // The signature is set for the target memory when the image is written.
        record.work.bytesUsed = load(0, LAN_IMAGE_STORAGE);
        return 1;
    }
    switch (signature) {
    case LAN_SIGNATURE_OTP_FIRST:
        record.work.bytesUsed = load(0, LAN_IMAGE_STORAGE);
        record.memoryInUse = LAN_MEMORY_OTP;
        record.otpImage = 1;
        record.otpBuffer[0] = signature;
        break;
    // Starting at 0x100 puts file byte 0x101 at image[1], the same place where a first image's
    // data begin. The file byte that lands on image[0] is replaced by the signature after the
    // switch.
    case LAN_SIGNATURE_OTP_SECOND:
        // A dump of the whole OTP: the second image's data lie from 0x101 on.
        record.work.bytesUsed = load(kSecondImageBase, LAN_IMAGE_STORAGE - 1) + 1;
        record.memoryInUse = LAN_MEMORY_OTP;
        record.otpImage = 2;
        record.otpBuffer[0] = signature;
        break;
    case LAN_SIGNATURE_EEPROM:
        record.work.bytesUsed = load(0, LAN_IMAGE_STORAGE);
        record.memoryInUse = LAN_MEMORY_EEPROM;
        // An EEPROM file says nothing about the OTP; 0 makes a later signature check that does not
        // read the device treat the OTP as blank.
        record.otpBuffer[0] = 0;
        break;
    case LAN_SIGNATURE_EEPROM_MAC:
        if (m_family.macOnlyEeprom) {
            record.work.bytesUsed = load(0, LAN_IMAGE_STORAGE);
            record.memoryInUse = LAN_MEMORY_EEPROM_MAC;
            record.otpBuffer[0] = 0;
            break;
        }
        [[fallthrough]];
    default: LogMessage(0, "Invalid signature %x in the binary file\n", signature); return 0;
    }
    record.image[0] = signature;
    record.work.targetSignature = signature;
    return 1;
}

// Writes the prepared image to the target and reads it back. load_input_file must have run first,
// since the capacity, the bytes used and, for the OTP, the target signature come from the work
// area.
int LanFamilyServices::program_image_block(int index, LanMemoryType memoryType) {
    LanAdapterRecord& record = lan_record(index);
    const bool eepromTarget = memoryType == LAN_MEMORY_EEPROM ||
                              (m_family.macOnlyEeprom && memoryType == LAN_MEMORY_EEPROM_MAC);
    if (eepromTarget) {
        record.image[0] = m_family.macOnlyEeprom && record.memorySelection == LAN_MEMORY_EEPROM_MAC
                              ? LAN_SIGNATURE_EEPROM_MAC
                              : LAN_SIGNATURE_EEPROM;
        const std::uint32_t capacity = record.work.capacity;
        // The write below sends the full capacity, not just the file's bytes: a 100-byte file for
        // a 256-byte EEPROM also writes image bytes 100 to 255, so what the image held before the
        // load matters.
        if (record.work.bytesUsed > capacity || capacity > LAN_IMAGE_STORAGE) {
            LogMessage(0, "The size of binary file is greater than eeprom size. Error: %d\n",
                       LAN_ERROR_IMAGE_TOO_LARGE);
            record.lastError = LAN_ERROR_IMAGE_TOO_LARGE;
            return 0;
        }
        record.lastError = lan_eeprom_write_block(
            m_family, index, static_cast<std::uint16_t>(capacity), record.image.data());
        // Called before the result is looked at, because a write that failed midway may already
        // have changed bytes.
        lan_memory_written(record, LAN_MEMORY_EEPROM);
        if (record.lastError != 0) {
            LogMessage(0, "Failed to program EEPROM Block. Error: %d\n", record.lastError);
            return 0;
        }
        if (!VerifyEEPROM(index, capacity)) {
            LogMessage(0, "Failed to Verify EEPROM Block.Error: %d \n", record.lastError);
            return 0;
        }
        return 1;
    }
    if (memoryType != LAN_MEMORY_OTP) return 0;
    const bool second = record.work.targetSignature == LAN_SIGNATURE_OTP_SECOND;
    record.image[0] = second ? LAN_SIGNATURE_OTP_SECOND : LAN_SIGNATURE_OTP_FIRST;
    const std::uint32_t start = second ? kSecondImageData : kFirstImageData;
    const std::uint32_t used = record.work.bytesUsed;
    // A signature without data would leave an OTP image that configures nothing, for good.
    if (used < 2) {
        LogMessage(0, "The binary image holds no data for the OTP. Error: %d\n",
                   LAN_ERROR_IMAGE_TOO_LARGE);
        record.lastError = LAN_ERROR_IMAGE_TOO_LARGE;
        return 0;
    }
    // `used` counts the signature, which is written apart from the data. From offset 1 there is
    // room for 511 data bytes, so `used` may reach 512; from 0x101 there is room for 255, so 256
    // is the most. `used` is at least 2 here, so the subtraction on the left cannot wrap.
    if (used - 1 > record.work.capacity - start) {
        LogMessage(0, "The size of binary image is greater than available OTP size. Error: %d\n",
                   LAN_ERROR_IMAGE_TOO_LARGE);
        record.lastError = LAN_ERROR_IMAGE_TOO_LARGE;
        return 0;
    }
    // The data go first and the signature last: an OTP whose data could not be written keeps
    // the signature it had, and the device does not load a half-written image.
    const auto length = static_cast<std::uint16_t>(used - 1);
    record.lastError = lan_otp_write_block(m_family, index, static_cast<std::uint16_t>(start),
                                           length, &record.image[1]);
    lan_memory_written(record, LAN_MEMORY_OTP);
    if (record.lastError != 0) {
        LogMessage(0, "Failed to program device OTP offset %u, size = %u\n", start, used - 1);
        return 0;
    }
    record.lastError = lan_otp_write_block(m_family, index, 0, 1, record.image.data());
    if (record.lastError != 0) {
        LogMessage(0, "Failed to program device OTP offset 0 (Signature byte). Error: %d\n",
                   record.lastError);
        return 0;
    }
    // Every data byte is compared.
    if (!VerifyOTP(index, used)) {
        LogMessage(0, "Failed to Verify OTP Block. error: %d \n", record.lastError);
        return 0;
    }
    return 1;
}

// Compares the EEPROM with the image from byte 0, signature included. program_image_block passes
// the whole capacity, so bytes past the file's end are compared as well.
int LanFamilyServices::VerifyEEPROM(int index, std::uint32_t length) {
    LanAdapterRecord& record = lan_record(index);
    if (!verify_length_fits(record, length)) return 0;
    std::array<std::uint8_t, kOtpSize> read{};
    if (lan_eeprom_read_block(m_family, index, 0, static_cast<std::uint16_t>(length),
                              read.data()) != 0) {
        LogMessage(0, "Failed to read eeprom\n");
        record.lastError = QE1377_ERROR_EEPROM_VERIFY_READ;
        return 0;
    }
    if (!std::equal(read.begin(), read.begin() + length, record.image.begin())) {
        LogMessage(0, "Failed to verify eeprom contents\n");
        record.lastError = QE1377_ERROR_FAIL;
        return 0;
    }
    return 1;
}

// `length` counts the signature, as bytesUsed does. The image's byte 0 tells which OTP image to
// compare, so it must still be the signature that was written. Signature and data are read apart
// because a second image's data do not lie next to offset 0.
int LanFamilyServices::VerifyOTP(int index, std::uint32_t length) {
    LanAdapterRecord& record = lan_record(index);
    if (!verify_length_fits(record, length)) return 0;
    const std::uint32_t start =
        record.image[0] == LAN_SIGNATURE_OTP_SECOND ? kSecondImageData : kFirstImageData;
    // A length of 0 would otherwise wrap to a huge count; here it leaves only the signature to
    // compare.
    const std::uint32_t dataLength = length > 0 ? length - 1 : 0;
    std::uint8_t signature = 0;
    if (lan_otp_read_block(m_family, index, 0, 1, &signature) != 0) {
        LogMessage(0, "VerifyOTP: Failed to read offset 0\n");
        record.lastError = LAN_ERROR_OTP_READ;
        return 0;
    }
    std::array<std::uint8_t, kOtpSize> data{};
    if (dataLength > 0 &&
        lan_otp_read_block(m_family, index, static_cast<std::uint16_t>(start),
                           static_cast<std::uint16_t>(dataLength), data.data()) != 0) {
        LogMessage(0, "VerifyOTP: Failed to read OTP\n");
        record.lastError = LAN_ERROR_OTP_READ;
        return 0;
    }
    if (signature != record.image[0]) {
        LogMessage(0, "Failed to verify signature\n");
        record.lastError = QE1377_ERROR_FAIL;
        return 0;
    }
    // The device buffer starts at the first data byte and the image at the signature, hence the
    // shift by one: data[0] is compared with image[1].
    for (std::uint32_t i = 0; i < dataLength; ++i) {
        if (data[i] != record.image[i + 1]) {
            LogMessage(0, "Failed to verify OTP contents: offset %u, memory: %x  device: %x\n",
                       i + 1, record.image[i + 1], data[i]);
            record.lastError = QE1377_ERROR_FAIL;
            return 0;
        }
    }
    return 1;
}

// Loads what the device holds now into the image. When the EEPROM is both in use and the target,
// bytes that a shorter binary file does not cover then keep the device's values.
bool LanFamilyServices::fill_image_from_device(int index) {
    LanAdapterRecord& record = lan_record(index);
    switch (record.memoryInUse) {
    case LAN_MEMORY_EEPROM:
    case LAN_MEMORY_EEPROM_MAC:
        record.lastError = lan_eeprom_read_block(m_family, index, 0, kOtpSize, record.image.data());
        return record.lastError == 0;
    case LAN_MEMORY_OTP:
        // A second image does not lie at the front of the OTP, so it has a read of its own; the
        // plain read from offset 0 would bring in the first image's bytes.
        if (record.otpImage == 2) {
            record.lastError = lan_otp_read_second_image(m_family, index, record.image);
        } else {
            record.lastError = lan_otp_read_once(m_family, index, 0, kOtpSize, record.image.data());
        }
        return record.lastError == 0;
    // With no memory in use there is nothing to fetch, and image[0] stays as get_lan_memory read
    // it.
    default: return true;
    }
}

// The order matters: get_lan_memory supplies memoryInUse and eepromSize for the later steps, the
// device's bytes come before the file that overlays them, and the signature check refuses an
// unsuitable target before the file is read.
bool LanFamilyServices::prepare_programming(int index, LanMemoryType memoryType,
                                            const std::string& path, const char* loadFailure,
                                            LanMemoryType& inUse) {
    LanAdapterRecord& record = lan_record(index);
    std::string memory;
    // The answer is not tested: a device that no memory configures answers 0 here and may still be
    // programmed.
    get_lan_memory(index, memory);
    inUse = record.memoryInUse;
    if (!select_memory(index, memoryType)) {
        LogMessage(0, "Invalid Memory selection");
        return false;
    }
    if (!fill_image_from_device(index)) return false;
    if (!check_image_signature(index, 1)) {
        LogMessage(3, "Programming failed, Error: %x", record.lastError);
        return false;
    }
    if (!load_input_file(index, 0, memoryType, path)) {
        LogMessage(0, "%s", loadFailure);
        return false;
    }
    return true;
}

// `inUse` is the memory in use before the write, as prepare_programming handed it out. It decides
// only about the note that the EEPROM, not the newly written OTP, will be loaded.
bool LanFamilyServices::write_programmed(int index, LanMemoryType memoryType, LanMemoryType inUse) {
    if (!program_image_block(index, memoryType)) return false;
    LogMessage(0, "program_file: success, %s : %d,accesstype : %d ", m_family.adapterWord, index,
               static_cast<int>(memoryType));
    if ((inUse == LAN_MEMORY_EEPROM || inUse == LAN_MEMORY_EEPROM_MAC) &&
        memoryType == LAN_MEMORY_OTP) {
        LogMessage(0,
                   "INFO: OTP Programmed Successfully. EEPROM is present and Device content "
                   "will load from EEPROM");
    }
    return true;
}

int LanFamilyServices::program_file(int index, LanMemoryType memoryType, const std::string& path,
                                    const std::uint8_t* mac) {
    if (!adapter_ready(
            index, "program_file : Invalid Driver handle",
            "program_file : Invalid lan adapter index ")) {
        return 0;
    }
    LanAdapterRecord& record = lan_record(index);
    LanMemoryOperation operation(record);
    LanMemoryType inUse = LAN_MEMORY_NONE;
    if (!prepare_programming(index, memoryType, path, "program_file : Read Input file failed",
                             inUse)) {
        return 0;
    }
    // Done after the load, so the caller's six bytes replace the file's at image[1] to image[6],
    // and before the write, so they are programmed and verified with the rest. A null `mac` keeps
    // the loaded bytes.
    if (mac) std::copy_n(mac, 6, record.image.begin() + 1);
    if (!write_programmed(index, memoryType, inUse)) return 0;
    // The reset follows a write that has been verified. In a family that answers with the reset's
    // result, that answer does not tell whether programming worked, since programming has already
    // succeeded here.
    const int reset = reset_device(index);
    return m_family.programResultIsReset ? reset : 1;
}

int LanFamilyServices::restore_factory_default(int index) {
    if (!adapter_ready(index, "Restore factory default : Invalid Driver handle",
                       "Restore factory default : Invalid lan adapter index ")) {
        return 0;
    }
    LanAdapterRecord& record = lan_record(index);
    LanMemoryOperation operation(record);
    // This tests what an earlier detection left in the record, before get_lan_memory looks at the
    // device again.
    if (record.memoryInUse == LAN_MEMORY_NONE) {
        LogMessage(0, "Restore factory default : Failed , Index %d", index);
        record.lastError = m_family.badIndex;
        return 0;
    }
    std::string memory;
    get_lan_memory(index, memory);
    const bool macOnly = m_family.macOnlyEeprom && memory == "EEPROM_MAC";
    const LanMemoryType memoryType = macOnly ? LAN_MEMORY_EEPROM_MAC : LAN_MEMORY_EEPROM;
    // With restoresOnlyEepromText set, only the text "EEPROM" passes, which also shuts out
    // "EEPROM_MAC" and an empty text. Otherwise just the two OTP texts are refused, so an empty
    // text, meaning no valid signature was found, goes on with the EEPROM as its target.
    const bool refused = m_family.restoresOnlyEepromText
                             ? memory != "EEPROM"
                             : memory == "OTP_0x01" || memory == "OTP_0x101";
    if (refused) {
        LogMessage(0, "Restore is supported only if device is booting from EEPROM");
        return 0;
    }
    std::string path = plat::joinPath(plat::currentDirectory(), "UI");
    const auto image =
        std::ranges::find(m_family.defaultImages, record.chipId, &LanDefaultImage::chip);
    // A chip missing from the list, or a null file name, leaves the path at the folder itself, so
    // there is no image file to load.
    if (image != m_family.defaultImages.end()) {
        const char* file = macOnly ? image->macFile : image->file;
        if (file) path = plat::joinPath(path, file);
    }
    if (!select_memory(index, memoryType)) {
        LogMessage(0, "Invalid Memory selection");
        return 0;
    }
    // Has to run before the image is cleared: with no EEPROM present it picks the refusal code
    // from image[0].
    if (!check_image_signature(index, 1)) {
        LogMessage(3, "Programming failed, Error: %x", record.lastError);
        return 0;
    }
    // EEPROM bytes past the default file's end are written as 0.
    record.image.fill(0);
    if (!load_input_file(index, 0, memoryType, path)) {
        LogMessage(0, "program_file : Read Input file failed");
        return 0;
    }
    if (!program_image_block(index, memoryType)) {
        LogMessage(0, "Restore factory default : EEPROM restore failed, Index %d", index);
        return 0;
    }
    LogMessage(3, "Restore factory default : success, lan index : %d ", index);
    reset_device(index);
    return 1;
}

// Dumps the OTP or the EEPROM into a file. `size` sets the length only for the EEPROM, where 0
// means the probed size; the OTP is dumped whole, though a size over 512 is refused in both cases.
// An empty `path` is replaced by a generated name, which the caller finds there afterwards.
int LanFamilyServices::read_memory(int index, int otp, std::uint32_t size, std::string& path) {
    const plat::LocalTime started = plat::localTime();
    if (!adapter_ready(
            index, "read_memory : Invalid Driver handle",
            "read_memory : Invalid lan adapter index ")) {
        return 0;
    }
    LanAdapterRecord& record = lan_record(index);
    if (size > kOtpSize) {
        LogMessage(0,
                   "read_memory : Invalid lan adapter index %d,Given size %u Bytes is greater than "
                   "512 Bytes ",
                   index, size);
        record.lastError = m_family.badIndex;
        return 0;
    }
    LanMemoryOperation operation(record);
    std::vector<std::uint8_t> bytes;
    const char* pattern = nullptr;
    if (otp) {
        bytes.resize(kOtpSize);
        record.lastError = lan_otp_read_once(m_family, index, 0, kOtpSize, bytes.data());
        if (record.lastError != 0) {
            LogMessage(0, "OTP read failed, lan adapter index %d, Error code : 0x%04x", index,
                       record.lastError);
            return 0;
        }
        // Only the log uses this offset. The file gets all 512 bytes from offset 0, the layout an
        // offline load expects for a second image.
        const std::uint32_t start = bytes[0] == LAN_SIGNATURE_OTP_FIRST    ? kFirstImageData
                                    : bytes[0] == LAN_SIGNATURE_OTP_SECOND ? kSecondImageData
                                                                           : 0;
        LogMessage(0, "OTP read success, lan adapter index %d, Start OTP offset : 0x%02x", index,
                   start);
        pattern = "Read_OTP_%02d_%02d_%04d_%02d_%02d_%02d.bin";
    } else {
        if (size == 0) {
            record.lastError = lan_probe_once(m_family, index, size);
            if (record.lastError != 0) {
                LogMessage(0, "Get EEPROM size failed, lan adapter index %d, Error code : 0x%04x",
                           index, record.lastError);
                return 0;
            }
        }
        bytes.resize(size);
        record.lastError = lan_eeprom_read_block(m_family, index, 0,
                                                 static_cast<std::uint16_t>(size), bytes.data());
        if (record.lastError != 0) {
            LogMessage(0, "EEPROM read failed, lan adapter index %d, Error code : 0x%04x", index,
                       record.lastError);
            return 0;
        }
        LogMessage(0, "EEPROM read success, lan adapter index %d, Size : %u Bytes", index, size);
        pattern = "Read_EEPROM_%02d_%02d_%04d_%02d_%02d_%02d.bin";
    }
    if (path.empty()) path = dump_path(pattern, started);
    if (!WriteBinfile(path, bytes)) {
        record.lastError = m_family.systemFailure;
        return 0;
    }
    return 1;
}

int LanFamilyServices::eeprom_erase(int index) {
    if (!adapter_ready(index, "Eeprom Erase Failed: Invalid Driver handle",
                       "Invalid LAN adapter index ")) {
        return 0;
    }
    LanAdapterRecord& record = lan_record(index);
    LanMemoryOperation operation(record);
    std::uint32_t size = 0;
    // The probe's own code is dropped: a failed probe leaves size 0 and is reported as a missing
    // EEPROM.
    lan_probe_once(m_family, index, size);
    if (size == 0) {
        record.lastError = LAN_ERROR_NO_EEPROM;
        LogMessage(0, "Eeprom Erase Failed.EEPROM is absent.Error: %x", LAN_ERROR_NO_EEPROM);
        return 0;
    }
    record.lastError = lan_eeprom_erase_all(m_family, index);
    lan_memory_written(record, LAN_MEMORY_EEPROM);
    if (record.lastError != 0) {
        LogMessage(0, "Eeprom Erase Failed.Error: %x", record.lastError);
        return 0;
    }
    LogMessage(0, "Eeprom Erase Passed.");
    return 1;
}

// A record without a services object, such as one that was closed, answers 0 without a log line.
// The handle and index tests are left to eeprom_erase.
int EraseLanEeprom(int index) {
    L3LanServices* services = lan_record(index).services.get();
    if (services == nullptr) return 0;
    if (services->eeprom_erase(index) == 0) {
        LogMessage(0, "Eeprom Erase Failed.Error");
        return 0;
    }
    LogMessage(0, "Eeprom Erase Passed.");
    return 1;
}
