/*
 * Builds control requests, sends them with plat::deviceIoControl and chains them into EEPROM and
 * OTP sequences. request sets the common fields, and block and word add an offset and length or an
 * argument to its result. The Tools methods pass these to Tools::send, which puts in the slot and
 * calls the free send, so a failed call and a refused command both come back in a Reply. The write
 * sequences send an opening word, then the data, then a closing word, and stop at once if the
 * opening word is refused.
 */
#include "tests/support/LanControl.h"

#include <cstring>

#include "platform/LastError.h"

namespace lan_test {

bool statusOnly(std::uint32_t command) {
    switch (command) {
    case LAN_CMD_NOP:
    case LAN_CMD_EEPROM_WRITE_BYTE:
    case LAN_CMD_EEPROM_WRITE_BLOCK:
    case LAN_CMD_EEPROM_COMMAND:
    case LAN_CMD_EEPROM_RELOAD:
    case LAN_CMD_REG_WRITE:
    case LAN_CMD_PHY_WRITE:
    case LAN_CMD_OTP_WRITE_BYTE:
    case LAN_CMD_OTP_WRITE_BLOCK:
    case LAN_CMD_OTP_COMMAND:
    case LAN_CMD_SET_LINK_STATE:
    case LAN_CMD_BUS_WRITE:
    case LAN_CMD_PHY_INDIRECT_WRITE: return true;
    // Numbers from LAN_CMD_COUNT up count as status only as well; an unlisted command below it
    // does not.
    default: return command >= LAN_CMD_COUNT;
    }
}

LanIoctlRequest request(LanIoctlCommand command, std::uint32_t slot) {
    LanIoctlRequest r{};
    r.version = LAN_IOCTL_VERSION;
    r.command = command;
    r.slot = slot;
    return r;
}

LanIoctlRequest block(LanIoctlCommand command, std::uint16_t offset, std::uint16_t length, std::uint32_t slot) {
    LanIoctlRequest r = request(command, slot);
    r.setBlock(offset, length);
    return r;
}

LanIoctlRequest word(LanIoctlCommand command, std::uint32_t argument, std::uint32_t slot) {
    LanIoctlRequest r = request(command, slot);
    r.argument = argument;
    return r;
}

plat::Handle openControlDevice(std::string_view openName, bool write) {
    const std::uint32_t access = plat::kGenericRead | (write ? plat::kGenericWrite : 0);
    const plat::Handle h = plat::createFile(openName, access, 3, 3, 0x80);
    // Callers test for 0, so the platform's own invalid value must not get through.
    return h == plat::kInvalidHandleValue ? 0 : h;
}

Reply send(plat::Handle handle, LanIoctlRequest req, std::uint32_t in, std::uint32_t out) {
    Reply reply;
    reply.buffer = req;
    auto* bytes = reinterpret_cast<std::uint8_t*>(&reply.buffer);
    // With `in` 17 and the 4096-byte buffer, 4079 bytes are filled. The comparison also keeps the
    // subtraction from wrapping when `in` exceeds the buffer.
    if (in < sizeof reply.buffer) std::memset(bytes + in, 0xCC, sizeof reply.buffer - in);
    reply.ok = plat::deviceIoControl(handle, IOCTL_LAN_CONTROL, &reply.buffer, in, &reply.buffer, out, &reply.returned);
    // Read straight after the failed call, before another platform call can replace it.
    if (!reply.ok) reply.error = plat::getLastError();
    return reply;
}

Reply Tools::send(LanIoctlRequest req, std::uint32_t in) const {
    // Overwrites whatever slot the builder set, so the methods below can leave that parameter at
    // its default.
    req.slot = slot_;
    return lan_test::send(handle_, req, in);
}

bool Tools::command(LanIoctlCommand c, std::uint32_t argument) const {
    const Reply r = send(word(c, argument), 17);
    // The status counts only when the call itself succeeded; otherwise the buffer may still hold
    // the request.
    return r.ok && r.status() == LAN_STATUS_SUCCESS;
}

namespace {

// Shared by eepromWrite and otpWrite: `open` carries both the opening and the closing word. `data`
// has to fit r.data and a 16-bit length.
bool writeBetween(const Tools& tools, LanIoctlCommand open, std::uint32_t openWord, LanIoctlCommand write,
                  std::uint16_t offset, const std::vector<std::uint8_t>& data, std::uint32_t closeWord) {
    if (!tools.command(open, openWord)) return false;
    LanIoctlRequest r = block(write, offset, static_cast<std::uint16_t>(data.size()));
    std::memcpy(r.data, data.data(), data.size());
    const Reply reply = tools.send(r, static_cast<std::uint32_t>(LAN_IOCTL_HEADER_SIZE + data.size()));
    // Sent even when the write failed, and kept in a variable so that the && below cannot skip it.
    const bool closed = tools.command(open, closeWord);
    return reply.ok && reply.status() == LAN_STATUS_SUCCESS && closed;
}

}  // namespace

bool Tools::eepromWrite(std::uint16_t offset, const std::vector<std::uint8_t>& data) const {
    return writeBetween(*this, LAN_CMD_EEPROM_COMMAND, LAN_EEPROM_WRITE_ENABLE, LAN_CMD_EEPROM_WRITE_BLOCK, offset,
                        data, LAN_EEPROM_WRITE_DISABLE);
}

bool Tools::eepromErase() const {
    return command(LAN_CMD_EEPROM_COMMAND, LAN_EEPROM_WRITE_ENABLE) && command(LAN_CMD_EEPROM_COMMAND, LAN_EEPROM_ERASE_ALL);
}

bool Tools::otpWrite(std::uint16_t offset, const std::vector<std::uint8_t>& data) const {
    return writeBetween(*this, LAN_CMD_OTP_COMMAND, LAN_OTP_BEFORE_PROGRAM, LAN_CMD_OTP_WRITE_BLOCK, offset, data,
                        LAN_OTP_POWER_DOWN);
}

std::vector<std::uint8_t> Tools::otpRead(std::uint16_t offset, std::uint16_t length) const {
    if (!command(LAN_CMD_OTP_COMMAND, LAN_OTP_BEFORE_READ)) return {};
    std::vector<std::uint8_t> data = read(LAN_CMD_OTP_READ_BLOCK, offset, length);
    // The power down follows a failed read too. If it fails itself, the bytes already read are
    // dropped and the result is empty.
    if (!command(LAN_CMD_OTP_COMMAND, LAN_OTP_POWER_DOWN)) return {};
    return data;
}

std::vector<std::uint8_t> Tools::read(LanIoctlCommand c, std::uint16_t offset, std::uint16_t length) const {
    const Reply r = send(block(c, offset, length));
    if (!r.ok || r.status() != LAN_STATUS_SUCCESS) return {};
    // `length` must lie within the data array. A length of 0 gives an empty vector even on
    // success, just like a failure.
    return {r.buffer.data, r.buffer.data + length};
}

bool Tools::eepromWriteByte(std::uint16_t offset, std::uint8_t value) const {
    if (!command(LAN_CMD_EEPROM_COMMAND, LAN_EEPROM_WRITE_ENABLE)) return false;
    LanIoctlRequest r = block(LAN_CMD_EEPROM_WRITE_BYTE, offset, 1);
    r.data[0] = value;
    const Reply reply = send(r, LAN_IOCTL_MIN_ANSWER);
    const bool disabled = command(LAN_CMD_EEPROM_COMMAND, LAN_EEPROM_WRITE_DISABLE);
    return reply.ok && reply.status() == LAN_STATUS_SUCCESS && disabled;
}

int Tools::eepromReadByte(std::uint16_t offset) const {
    const Reply r = send(block(LAN_CMD_EEPROM_READ_BYTE, offset, 0));
    // A byte widens to 0..255, so -1 cannot be mistaken for data.
    return r.ok && r.status() == LAN_STATUS_SUCCESS ? r.buffer.data[0] : -1;
}

// Tells the sizes apart by whether address 256 lands on address 0. Say byte 0 is 0x5A: 0xA5 is
// written at 256 and byte 0 read again. If it is no longer 0x5A the addresses wrap and the answer
// is 256; if it still is, the answer is 512. Both of these paths first put the changed byte back.
int Tools::probeSize() const {
    const int first = eepromReadByte(0);
    if (first < 0) return 0;
    const auto byte = static_cast<std::uint8_t>(first);
    if (!eepromWriteByte(0, 0xFF) || !eepromWriteByte(0, byte)) return 0;
    const int saved = eepromReadByte(256);
    // The complement differs from `byte` in every bit, so a wrapped write cannot go unnoticed. The
    // cast is needed because ~ works on an int.
    if (saved < 0 || !eepromWriteByte(256, static_cast<std::uint8_t>(~byte))) return 0;
    const int again = eepromReadByte(0);
    if (again < 0) return 0;
    // Here 256 and 0 are the same cell, so restoring byte 0 is enough and `saved` is not needed.
    if (again != first) return eepromWriteByte(0, byte) ? 256 : 0;
    return eepromWriteByte(256, static_cast<std::uint8_t>(saved)) ? 512 : 0;
}

}  // namespace lan_test
