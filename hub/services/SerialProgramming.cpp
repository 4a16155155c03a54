// Slot 9, a configuration file programmed with serial numbers. The families with 16-bit
// addresses keep the file's bytes and append a block with the string writes; the 32-bit families
// decode the file and write one new block, as their MAC programming does. The block step is
// shared by every serial and MAC flow.

#include <string>
#include <vector>

#include "hub/access/Log.h"
#include "hub/config/ItemCall.h"
#include "hub/config/ItemErrors.h"
#include "hub/config/QH21XXDefaultBlock.h"
#include "hub/config/StringLayout.h"
#include "hub/services/ConfigArea.h"
#include "hub/services/ConfigImage.h"
#include "hub/services/FamilyHelpers.h"
#include "hub/services/FamilyItemHost.h"
#include "hub/services/FileHelpers.h"
#include "hub/services/L3Services.h"
#include "hub/services/OtpBinConfig.h"
#include "hub/services/SerialBlock.h"

namespace {

// Builds configuration blocks that carry serial numbers and programs them into a hub along two
// paths. On the 16-bit path the string sets of the hub record become write records, and finish16
// encodes them, joins the result to the input file's bytes and programs it. On the 32-bit path
// ProgramWideBlock loads the file into records and lays the given strings over the file's. Both
// meet in EncodeSerialRecords, which leaves its block in g_hubServices.m_pOtpBinConfig, so a
// SerialBlockScope must exist before that call and outlast the use of the bytes.
constexpr HubErrorCode kBlockFileUnwritable = 9;
constexpr HubErrorCode kBlockUnusable = 0xFFFF;
constexpr HubErrorCode kNoArea = 4;
constexpr HubErrorCode kTooLargeForArea = 0x1002;

// Indexes into HubRecord::stringSets. Within a set, string 0 is the manufacturer, 1 the product
// and 2 the serial number, so the second serial of a 16-bit flow goes to string 2 of set 2.
constexpr std::size_t kPrimary = 0;
constexpr std::size_t kSecondary = 2;

constexpr const char* kGenerationFailed = "otp config block generation failed\n";
constexpr const char* kCreated = "CreateOtpBinFile   created the file bConfig.cfg\n";
constexpr const char* kNotCreated = "CreateOtpBinFile could not create the file bConfig.cfg\n";

// The input file of a 16-bit flow, at most `most` bytes; none when it could not be read (the
// output is then the new block alone).
std::vector<std::uint8_t> read_input(const std::string& path, std::size_t most) {
    std::vector<std::uint8_t> bytes(most);
    std::uint32_t size = 0;
    // Forcing the size to 0 makes a failed read look like an empty file, whatever count the call
    // left behind.
    if (ReadBinfile(path, bytes, size) == 0) size = 0;
    bytes.resize(size);
    return bytes;
}

// Puts the strings a configuration file configures into the record's sets: given and kept, so
// that their places are passed over and only what follows them is written.
void keep_file_strings(std::uint8_t hub, const std::string& path, HubRecord& record) {
    // The serial number has no row here, so one found in the file is not marked as kept; the
    // callers put their own serial into string 2 after this call.
    static constexpr struct {
        const char* name;
        std::size_t set;
        int string;
    } kKept[] = {{"manufacturer", kPrimary, 0},
                 {"product", kPrimary, 1},
                 {"usb3manufacturer", kSecondary, 0},
                 {"usb3product", kSecondary, 1}};
    std::vector<std::string> names;
    std::vector<std::string> texts;
    g_hubServices.LoadConfigFile(hub, path, names, texts);
    // With a limit of 1, a QH9207 takes the names of set 0 and passes over the usb3 ones, whose
    // set index is 2; the other families reach both sets.
    const std::size_t sets = record.familyCode == kFamilyQH9207 ? 1 : 3;
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (const auto& kept : kKept) {
            if (names[i] != kept.name || kept.set >= sets) continue;
            StringDescriptorSet& set = record.stringSets[kept.set];
            // The names and texts run in parallel, and a name that occurs twice leaves its last
            // text in the set.
            set.strings[kept.string] = texts[i];
            set.given[kept.string] = 1;
            set.kept[kept.string] = 1;
        }
    }
}

// The 16-bit output: the input without its last byte (its end mark, whatever its value), then
// the new block, as "bConfig.cfg";
// programmed unless only the file is wanted. A file that cannot be written is programmed from
// memory. 1 or 0.
std::int32_t write_and_program16(std::uint8_t hub, HubRecord& record, std::uint16_t areaSize,
                                 const std::vector<std::uint8_t>& input,
                                 std::span<const std::uint8_t> block) {
    LogMessage(3, "otp config block generated\n");
    const bool qh9207 = record.familyCode == kFamilyQH9207;
    const std::vector<std::uint8_t> joined = join_default_block(input, block);
    // The check comes before the file is written, so a result that is too large leaves an existing
    // bConfig.cfg alone. For an area of 512 bytes, a 500-byte input and a 13-byte block give 499 +
    // 13 = 512 and pass, while a 14-byte block gives 513 and is refused. It also keeps the size
    // within 16 bits for the cast further down.
    if (joined.size() > areaSize) {
        LogMessage(1, "Config file and serial numbers exceed the configuration area : %u bytes\n",
                   static_cast<unsigned>(joined.size()));
        record.lastError = kTooLargeForArea;
        return 0;
    }
    const std::string path = GetCurrentDirWithSlash() + "bConfig.cfg";
    const bool written = WriteBinfile(path, joined) != 0;
    // In file-only mode the result tells whether the file was written, and the hub is not
    // programmed.
    if (record.blockFileOnly != 0) {
        if (written) {
            LogMessage(3, "%s", qh9207 ? kCreated : "otp config block generation passed\n");
            return 1;
        }
        if (qh9207) {
            LogMessage(3, "%s", kNotCreated);
            record.lastError = kBlockFileUnwritable;
        } else {
            LogMessage(3, "%s", kGenerationFailed);
        }
        return 0;
    }
    if (written) {
        LogMessage(qh9207 ? 4 : 1, "%s", kCreated);
        // The hub is programmed from the file just written, not from the joined bytes in memory,
        // so the path must not change between the two calls.
        const std::int32_t result = ProgramConfigBlockFromFile(path, hub);
        LogMessage(3, result != 0 ? "otp config block programmed successfully\n"
                                  : "otp config block programmed failed\n");
        return result;
    }
    LogMessage(1, "%s", kNotCreated);
    record.lastError = kBlockFileUnwritable;
    LogMessage(1, "Continue to program with internal buffer\n");
    // The handler's code replaces the 9 set above, so a successful run from memory ends with last
    // error 0 and result 1 although the file is missing.
    record.lastError = OTPProgramHandler(joined.data(), hub, static_cast<std::uint16_t>(joined.size()));
    if (record.lastError != 0) {
        LogMessage(3, "otp config block programmed failed\n");
        return 0;
    }
    LogMessage(3, "otp config block programmed successfully\n");
    return 1;
}

// Encodes records[0..index] and writes the 16-bit output; a block that cannot be built is last
// error 0xFFFF (8 when the strings overflowed the array).
std::int32_t finish16(std::uint8_t hub, HubRecord& record, std::uint16_t areaSize,
                      ConfigRecordArray& records, const std::vector<std::uint8_t>& input) {
    // Declared ahead of the early returns so that the block is released on each of them. It must
    // also outlive write_and_program16, because block.bytes() is a view into the block and not a
    // copy.
    SerialBlockScope block;
    if (records.overflowed()) {
        LogMessage(3, "%s", kGenerationFailed);
        record.lastError = item_error::kTooManyRecords;
        return 0;
    }
    // The index is inclusive: it names the last record in use, not the number of records. Records
    // for the same address are left unmerged here.
    if (!EncodeSerialRecords(records.data(), records.index(), false)) {
        record.lastError = kBlockUnusable;
        return 0;
    }
    return write_and_program16(hub, record, areaSize, input, block.bytes());
}

}  // namespace

// Setting the member back to null keeps the next EncodeSerialRecords, which deletes whatever the
// member holds, from deleting this block a second time.
SerialBlockScope::~SerialBlockScope() {
    DeleteOtpBinConfig(g_hubServices.m_pOtpBinConfig);
    g_hubServices.m_pOtpBinConfig = nullptr;
}

// The view points into the block's own buffer, with m_wDataOffset as its length. It ends with the
// scope, or earlier if EncodeSerialRecords runs again and replaces the block.
std::span<const std::uint8_t> SerialBlockScope::bytes() const {
    const COtpBinConfig* const block = g_hubServices.m_pOtpBinConfig;
    if (block == nullptr) return {};
    return {block->m_pBinConfig, block->m_wDataOffset};
}

// Ownership of the new block passes to g_hubServices, also when the function fails: a partly
// filled block stays there until the caller's SerialBlockScope deletes it.
bool EncodeSerialRecords(ConfigWriteRecord* records, int last, bool mergeEqual) {
    sort_config_records(records, 0, last);
    if (mergeEqual) merge_every_config_record(records, last);
    DeleteOtpBinConfig(g_hubServices.m_pOtpBinConfig);
    g_hubServices.m_pOtpBinConfig = new COtpBinConfig;
    COtpBinConfig& block = *g_hubServices.m_pOtpBinConfig;
    // Each byte goes to OtpBlockAppend through this callback, which carries the append's result
    // back to the hand-over; a 0 from the hand-over means that a byte did not fit, and the block
    // is then not finished.
    const int handed = hand_over_config_records(
        records, last, [&block](std::uint32_t address, std::uint32_t value, const std::uint8_t* flag) {
            return OtpBlockAppend(address, value, block, flag);
        });
    if (handed == 0 || OtpBlockFinish(block) == 0) {
        LogMessage(3, "%s", kGenerationFailed);
        return false;
    }
    return true;
}

// Programs one serial number; the second one is ignored. The order matters: the set is cleared,
// the file's strings are marked as kept, the serial is added, and only then does UpdateHubString
// turn the set into records.
std::int32_t CHubQH9207ServicesHelp::program_file(std::uint8_t hub, const std::string& path,
                                                  const std::string& serial,
                                                  const std::string&) {
    HubRecord& record = *RecordOf(hub);
    FamilyItemHost host(*this);
    const ItemCall call(host, hub, record, "CHubQH9207ServicesHelp::program_file");
    ConfigRecordArray records(ConfigRecordArray::kRecords);
    record.stringSets[kPrimary] = {};
    // The limit is one byte above the area because joining drops the input's last byte. Even so,
    // an input that fills the area is refused later: the new block has at least 2 bytes, more than
    // the one dropped.
    const std::vector<std::uint8_t> input = read_input(path, std::size_t{m_areaSize} + 1);
    if (!input.empty()) keep_file_strings(hub, path, record);
    StringDescriptorSet& set = record.stringSets[kPrimary];
    set.strings[2] = serial;
    set.given[2] = 1;
    set.currentLength[2] = 0;
    if (UpdateHubString(hub, records.counter(), records.data()) == 0) return 0;
    records.check();
    // Moves past the last string record so that the language record does not overwrite it. If
    // there is no further slot, the language record is left out and finish16 still tests for
    // overflow.
    if (records.advance()) {
        // The language ID 0x0409, US English in USB string descriptors, stored with its high byte
        // first.
        const std::uint8_t language[2] = {0x04, 0x09};
        fill_config_record(records.current(), call.A("languageid"), call.W("languageid"),
                           kConfigWrite, 2, language, 0);
    }
    return finish16(hub, record, m_areaSize, records, input);
}

std::int32_t CHubQH21XXServicesHelp::program_file(std::uint8_t hub, const std::string& path,
                                                  const std::string& serial,
                                                  const std::string& serial2) {
    return ProgramFileWithUsb3Serial(hub, path, serial, serial2) != 0 ? 1 : 0;
}

std::int32_t CHubQH23XXServicesHelp::program_file(std::uint8_t hub, const std::string& path,
                                                  const std::string& serial,
                                                  const std::string& serial2) {
    return ProgramFileWithUsb3Serial(hub, path, serial, serial2) != 0 ? 1 : 0;
}

// Shared by the QH21XX and QH23XX flows. It fills sets 0 and 2, leaves set 1 as it was, and
// collects the records of both sets in one array, so that a single block carries both serials.
std::int32_t ServicesHelp::ProgramFileWithUsb3Serial(std::uint8_t hub, const std::string& path,
                                                     const std::string& serial,
                                                     const std::string& serial2) {
    HubRecord& record = *RecordOf(hub);
    record.realDevice = 1;
    ConfigRecordArray records(ConfigRecordArray::kRecords32);
    for (const std::size_t s : {kPrimary, kSecondary}) {
        for (int i = 0; i < 3; ++i) {
            record.stringSets[s].given[i] = 0;
            record.stringSets[s].currentLength[i] = 0;
        }
    }
    // Runs after the given flags are reset, which would otherwise wipe out the marks it sets, and
    // before the caller's serials are stored.
    keep_file_strings(hub, path, record);
    record.stringSets[kPrimary].strings[2] = serial;
    record.stringSets[kPrimary].given[2] = 1;
    record.stringSets[kSecondary].strings[2] = serial2;
    record.stringSets[kSecondary].given[2] = 1;
    if (m_areaSize == 0) {
        record.lastError = kNoArea;
        return 0;
    }
    const std::vector<std::uint8_t> input = read_input(path, m_areaSize);
    if (UpdateHubString(hub, records.counter(), records.data()) == 0) return 0;
    records.check();
    // UpdateHubString leaves the index on its last record, so the index must move on before
    // UpdateHub3String writes. No such step follows the second update, since finish16 encodes up
    // to and including the current index.
    records.advance();
    if (UpdateHub3String(hub, records.counter(), records.data()) == 0) return 0;
    records.check();
    return finish16(hub, record, m_areaSize, records, input);
}


// Serial and MAC flows share this body and choose through the flags in `given` which strings
// replace those of the file. The file's settings and the strings end up in the same record array,
// so the output is one complete new block and not an addition to the file's bytes.
std::int32_t ServicesHelp::ProgramWideBlock(std::uint8_t hub, const std::string& path,
                                            const WideBlockStrings& given) {
    HubRecord& record = *RecordOf(hub);
    record.realDevice = 1;
    FamilyItemHost host(*this);
    const ItemCall call(host, hub, record, "ServicesHelp::ProgramWideBlock");
    ConfigRecordArray records(ConfigRecordArray::kRecords32);
    for (StringDescriptorSet& set : record.stringSets) set = {};

    std::vector<std::string> names;
    std::vector<std::string> texts;
    // Only a malformed image stops the flow, with the same last error as an overflowing record
    // array; after any other result it goes on with the records and strings that were loaded.
    if (LoadConfigImage(hub, path, names, texts, records.counter(), records.data()) ==
        kConfigImageMalformed) {
        record.lastError = item_error::kTooManyRecords;
        return 0;
    }
    records.check();
    // Stores a text at the place the hub's family gives its name. A name without a place is
    // skipped silently, and a later call for the same place replaces the earlier text.
    const auto put = [&record](const std::string& name, const std::string& text) {
        int set = 0;
        int string = 0;
        if (!string_item_place(record.familyCode, name, set, string)) return;
        record.stringSets[set].strings[string] = text;
        record.stringSets[set].given[string] = 1;
    };
    // The file's strings go in first so that the caller's serials, put afterwards, win. MAC
    // addresses from the file are left out when the caller supplies its own.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!given.macs || (names[i] != "hce1_macaddr" && names[i] != "hce2_macaddr")) {
            put(names[i], texts[i]);
        }
    }
    const std::string secondarySerial =
        record.familyCode == kFamilyQH17XX ? "usb3serial" : "secondary_serial";
    if (given.serials) {
        put("serial", given.serial);
        put(secondarySerial, given.serial2);
    }
    if (given.macs) {
        put("hce1_macaddr", without_colons(given.mac));
        put("hce2_macaddr", without_colons(given.mac2));
    }
    // Must follow the last put, as it makes the records from the finished string sets and adds
    // them to those loaded from the file.
    if (!wide_string_records(call, records)) return 0;

    SerialBlockScope block;
    if (records.overflowed()) {
        LogMessage(3, "%s", kGenerationFailed);
        record.lastError = item_error::kTooManyRecords;
        return 0;
    }
    // Merging matters here because file and strings share one array: two set-bits records of 0x01
    // and 0x04 with the same address and mode become one record of 0x05.
    if (!EncodeSerialRecords(records.data(), records.index(), true)) return 0;
    const std::string output = GetCurrentDirWithSlash() + "bConfig.cfg";
    const bool written = CreateOtpBinFile(*g_hubServices.m_pOtpBinConfig, output) != 0;
    LogMessage(3, written ? "otp config block generated successfully\n" : kGenerationFailed);
    const int level = record.blockFileOnly != 0 ? 3 : 1;
    // Unlike the 16-bit path, this one does not fall back to programming from memory: without the
    // file the flow ends with last error 9.
    if (!written) {
        LogMessage(level, "%s", kNotCreated);
        record.lastError = kBlockFileUnwritable;
        return 0;
    }
    LogMessage(level, "%s", kCreated);
    if (record.blockFileOnly != 0) return 1;
    const std::int32_t result = ProgramConfigBlockFromFile(output, hub);
    LogMessage(3, result != 0 ? "otp config block programmed successfully\n"
                              : "otp config block programmed failed\n");
    return result;
}

// With macs false, MAC addresses found in the file are kept and programmed along with the new
// serials.
std::int32_t CHubQH65XXServicesHelp::program_file(std::uint8_t hub, const std::string& path,
                                                  const std::string& serial,
                                                  const std::string& serial2) {
    return ProgramWideBlock(hub, path, {.serials = true, .serial = serial, .serial2 = serial2,
                                        .macs = false, .mac = {}, .mac2 = {}});
}

// Takes the same path as the QH65XX; ProgramWideBlock picks the name of the second serial by
// family code, here "usb3serial".
std::int32_t CHubQH17XXServicesHelp::program_file(std::uint8_t hub, const std::string& path,
                                                  const std::string& serial,
                                                  const std::string& serial2) {
    return ProgramWideBlock(hub, path, {.serials = true, .serial = serial, .serial2 = serial2,
                                        .macs = false, .mac = {}, .mac2 = {}});
}
