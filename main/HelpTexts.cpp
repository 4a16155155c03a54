/*
 * Holds the help texts as constant tables and prints them in two columns, commands on the left and
 * explanations on the right. Each public function sends one table through printRows, the hub and
 * LAN ones after a banner. The tables are only text: changing a row changes what the user reads,
 * not what a command accepts. Row order is print order, so a continuation row has to stay directly
 * below the entry it belongs to.
 */
#include "main/HelpTexts.h"

#include <iomanip>
#include <iostream>
#include <span>
#include <string_view>

namespace {

// One row of a help text. A row with a command word starts an entry: the word fills a field of
// 20 characters and the text follows it. A row without one continues the entry above, indented
// by the same 20 blanks. Texts carry their own line ends.
struct HelpRow {
    // Both views point at string literals, which live as long as the program, so the rows own
    // nothing and need no start-up work. A row built from a temporary string would leave them
    // dangling. An empty word is what marks a continuation.
    std::string_view word;
    std::string_view text;
};

// The double line end closes an entry and leaves a blank line before the next. Two spellings of
// one command share a single word field: "/help or /?" has 11 characters, so 9 blanks follow it
// before the text starts.
constexpr HelpRow kGeneralHelp[] = {
    {"/version", "Prints version number of the tool.\n\n"},
    {"/help or /?", "Prints help message\n\n"},
    {"/hu", "Prints help message for USB products\n\n"},
    {"/hl", "Prints help message for LAN products\n\n"},
};

// Kept apart from the rows because it starts at the left margin: printed as a row, its first line
// would be pushed right by the 20-character field. The adjacent literals join into one string, so
// each needs its own line end.
constexpr std::string_view kUsbBanner =
    "*************************************************************************\n"
    "*\t\t\t\tUSB Help\t\t\t\t* \n"
    "*************************************************************************\n";

// Tabs in the texts count from the left edge of the screen, not from the start of the text. With
// tab stops every 8 columns, "1. myfile.bin" runs from column 20 to 33, the tab goes to 40, and
// the explanation after ": " starts at 42. A continuation of three tabs and two blanks also lands
// at 42. Changing the field width or an argument's length can therefore shift the lower lines of
// an entry.
constexpr HelpRow kUsbHelp[] = {
    {"/l", "Prints the list of programmable Hubs based on index.\n\n"},
    {"/lp", "Prints the list of programmable Hubs based on port chain.\n\n"},
    {"/iw", "Install winusb driver\n\n"},
    {"/uw", "Uninstall winusb driver\n\n"},
    {"/pspi", "Program firmware file.\n"},
    {"", "/pspi <myfile.bin> [/id <index>] [/s0] [/iv] [/e]\n"},
    {"", "[/d <Delay>]\n"},
    {"", "args:\n"},
    {"", "1. myfile.bin\t: Valid bin file\n"},
    {"", "2. /id <index>\t: Index of hub to program if multiple\n"},
    {"", "\t\t\t  devices present.\n"},
    {"", "3. /s0\t\t: Suppress the command window \n"},
    {"", "\t\t\t  and log file\n"},
    {"", "4. /iv\t\t: Install device specific VSM driver.\n"},
    {"", "5. /e\t\t: Erase programmed config data in SPI\n"},
    {"", "6. /d <Delay>\t: Delay in milliseconds once the \n"},
    {"", "\t\t\t  device is restarted.\n"},
    {"", "e.g.: /pspi firmware.bin /id 0 /d 10000\n"},
    {"", "e.g.: /pspi firmware.bin /devpath 0424/9106/1-1-1\n\n"},
    {"", "Program Firmware File with configuration File \n"},
    {"", "e.g.: /pspi Firmware.bin /e /p myConfig.cfg /id 0 /pser \n"},
    {"", "      123456 /d 10000 /s0\n\n"},
    {"/p", "Program configuration file for single device.\n"},
    {"", "/p <myfile.cfg> [/id <index>] [/iv] [/s0] \n"},
    {"", "[/d <Delay>] [/pser <Serial Num>] [/pl] [/dar]\n"},
    {"", "args:\n"},
    {"", "1. myfile.cfg\t: Valid config file\n"},
    {"", "2. /id <index>\t: Index of hub to program if multiple\n"},
    {"", "\t\t\t  devices present.\n"},
    {"", "3. /s0\t\t: Suppress the command window \n"},
    {"", "\t\t\t  and log file\n"},
    {"", "4. /iv\t\t: Install device specific VSM driver.\n"},
    {"", "5. /d <Delay>\t: Delay in milliseconds once the \n"},
    {"", "\t\t\t  device is restarted.\n"},
    {"", "6. /pser <SerialNum>: Serial Number to be programmed\n"},
    {"", "7. /pl\t\t: LOCK OTP - for QH21X6, QH17XX\n"},
    {"", "8. /dar\t\t: Disable auto reprogram option\n\n"},
    {"", "9. /pmac\t\t: Program NCM MAC Address - for QH65XX \n\n"},
    {"", "e.g. : /p myfile.cfg /pmac 01:02:03:04:05:06\n"},
    {"", "e.g. : /p myfile.cfg /pser 123456\n"},
    {"", "e.g.: /p myfile.cfg /id 0 /pser 123456 /d 10000 /s0\n"},
    {"", "e.g.: /p myfile.cfg /devpath 0424/9106/1-1-1 /pser 123456\n\n"},
    {"/bp", "Program multiple devices but one at a time.\n"},
    {"", "/bp <myfile.cfg> [/id <index>] [/iv] [/d <Delay>]\n"},
    {"", "[/pser]\n"},
    {"", "args:\n"},
    {"", "1. myfile.cfg\t: Valid config file\n"},
    {"", "2. /id <index>\t: Index of hub to program if multiple\n"},
    {"", "\t\t\t  devices present.\n"},
    {"", "3. /iv\t\t: Install device specific VSM driver.\n"},
    {"", "4. /d <Delay>\t: Delay in milliseconds once the \n"},
    {"", "\t\t\t  device is restarted.\n"},
    {"", "5. /pser\t\t: Refer User guide\n"},
    {"", "6. /pl\t\t: LOCK OTP - for QH21X6\n"},
    {"", "7. /pmac\t\t: Refer User guide - for QH65XX\n"},
    {"", "e.g.: /bp myfile.cfg /id 0 /iv\n"},
    {"", "e.g.: /bp myfile.cfg /devpath 0424/9106/1-1-1\n\n"},
    {"/cv", "Verify configuration parameters of the hub.\n"},
    {"", "e.g.: /cv \"vid:0x0424\",\"pid:0x9206\"\n\n"},
    {"/rotp", "Read OTP Memory of the device.\n"},
    {"", "e.g.: /rotp /id 0\n\n"},
    {"/rspi", "Read SPI Flash Memory of the device.\n"},
    {"", "e.g.: /rspi /cfg /id 0\n\n"},
    {"", "1. /rspi : Read SPI Flash Memory.\n"},
    {"", "2. /cfg  : Read Configuration memory.\n\n"},
    {"/i", "Install winusb driver and vsm class filter driver\n"},
    {"", "args:\n"},
    {"", "1. /r\t: Automatically reboot the system if required\n\n"},
    {"/u", "Uninstall winusb driver and vsm class filter driver\n\n"},
    {"/ccs", "Calculate checksum for a file\n"},
    {"", "e.g.: /ccs myfile.cfg\n\n"},
    {"/version", "Prints version number of the tool.\n\n"},
};

// Separate from the USB banner, since the title differs and so do the tabs that place the closing
// star. Like that one it goes to the stream directly, without the word field.
constexpr std::string_view kLanBanner =
    "************************************************************************* \n"
    "*\t\t\t\tLAN and PCIE Help\t\t\t\t* \n"
    "************************************************************************* \n";

// A word here need not mean what it means in the hub table: /pl is a command that programs the
// EEPROM or OTP, while among the hub options it asks for the OTP lock. Some continuation lines use
// 22 blanks in place of tabs; after the 20-column indent they reach column 42 as well, and keep it
// whatever the tab stops are.
constexpr HelpRow kLanHelp[] = {
    {"/le", "Prints the list of LAN/PCIE devices based on adapter index\n\n"},
    {"/pl", "Program the EEPROM or OTP\n"},
    {"", "/pl <myfile.ini/bin> [/id <index>] [/o] \n"},
    {"", "[/s0] [/pser <serial_no>] [/pmac <mac_addr>]\n"},
    {"", "args:\n"},
    {"", "1. myfile.ini/bin\t: Valid ini or bin file\n"},
    {"", "Note : ini file applicable only for QE13XX family devices. \n"},
    {"", "2. /id <index>\t: LAN/PCIE device Index to program if\n"},
    {"", "                      multiple devices present.\n"},
    {"", "3. /mc\t\t: To program Mac address only EEPROM \n"},
    {"", "                      Configuration. \n"},
    {"", "Note : Applicable only for QE16XX family devices. \n"},
    {"", "4. /o\t\t: To program OTP\n"},
    {"", "5. /s0\t\t: Suppress the command window \n"},
    {"", "\t\t\t\t\t  and log file\n"},
    {"", "6. /pser <SerialNum>: Serial Number to be programmed \n"},
    {"", "Note : Applicable Only for QE13XX family devices. \n"},
    {"", "6. /pmac <mac_addr> : Mac address to be programmed\n"},
    {"", "e.g.: /pl file.bin /id 0 /pser 123456 /s0\n"},
    {"", "e.g.: /pl file.bin /pser 800F137700 /pmac 00:80:0F:13:77:00\n\n"},
    {"", "e.g.: /pl file.bin /id 0 /mc \n"},
    {"/bpl", "Program multiple devices but one at a time.\n"},
    {"", "Note : Applicable Only for QE13XX family devices. \n"},
    {"", "/bpl <myfile.cfg> [/id <index>] [/o] \n"},
    {"", "[/pser] [/pmac]\n"},
    {"", "args:\n"},
    {"", "1. myfile.ini/bin\t: Valid ini or bin file\n"},
    {"", "2. /id <index>\t: LAN/PCIE device Index to program if\n"},
    {"", "\t\t\t  multiple devices present.\n"},
    {"", "3. /pser\t\t: Refer User guide\n"},
    {"", "4. /pmac\t\t: Refer User guide\n"},
    {"", "e.g.: /bpl myfile.ini /id 0 \n\n"},
    {"/cvl", "Verify configuration parameters of the LAN/PCIE device.\n"},
    {"", "e.g.: /cvl \"usb2vid:0x0424\",\"usb2pid:0x9206\"\n"},
    {"", "e.g.: /cvl \"subsystemvid:0x1055\",\"subsystemid:0x1607\"\n\n"},
    {"/eel", "Erase EEPROM content.\n"},
    {"", "/eel [/id <index>]\n"},
    {"", "e.g.: /eel /id 0 \n\n"},
    {"/rl", "Read OTP or EEPROM.\n"},
    {"", "/rl [/id <index>] [/o]\n"},
    {"", "args:\n"},
    {"", "1. /o\t\t: To read OTP contents\n"},
    {"", "2. /id <index>\t: LAN/PCIE device Index to program if\n"},
    {"", "\t\t\t  multiple devices present.\n"},
    {"", "e.g.To read EEPROM: /rl /id 0\n"},
    {"", "e.g.To read OTP: /rl /o\n\n"},
    {"/rrl", "LAN/PHY/PCIE Register Read\n"},
    {"", "[/rrl <addr>] [/len <length>] [/phy] [/id <index>]\n"},
    {"", "args:\n"},
    {"", "1. <addr>\t\t: Address in hex\n"},
    {"", "2. /len <leng>\t: Length to be read in decimal\n"},
    {"", "3. /phy\t\t: To read phy registers\n"},
    {"", "4. /pcie\t\t: To read PCIE registers \n"},
    {"", "Note : Applicable Only for QE16XX family devices. \n"},
    {"", "5. /id <index>\t: LAN/PCIE device Index to program if\n"},
    {"", "\t\t\t  multiple devices present.\n"},
    {"", "e.g.To read LAN Reg's: /rrl 0x0 /len 20\n"},
    {"", "e.g.To read PHY Reg's: /rrl 0x01 /len 1 /phy\n"},
    {"", "e.g.To read PCIE Reg's: /rrl 0x02c /len 2 /pcie\n\n"},
    {"/rwl", "LAN/PHY/PCIE Register Write\n"},
    {"", "[/rwl <addr>] [/len <length>] [/phy] [/id <index>]\n"},
    {"", "[/val <values>]\n"},
    {"", "args:\n"},
    {"", "1. <addr>\t\t: Address in hex\n"},
    {"", "2. /len <leng>\t: Length to be written in decimal\n"},
    {"", "3. /phy\t\t: To write in phy registers\n"},
    {"", "4. /pcie\t\t: To write in PCIE registers\n"},
    {"", "Note : Applicable Only for QE16XX family devices. \n"},
    {"", "5. /val <val>\t: Hex values seperated by single space\n"},
    {"", "6. /id <index>\t: QE13XX Index to program if\n"},
    {"", "\t\t\t  multiple devices present.\n"},
    {"", "e.g.To write LAN Reg's: /rwl 0x0 /len 2 /val 0x1 0x2\n"},
    {"", "e.g.To write PHY Reg's: /rwl 0x0 /len 1 /phy /val 0x1\n"},
    {"", "e.g.To write PCIE Reg's: /rwl 0x0 /len 1 /pcie /val 0x1\n\n"},
    {"/lm", "To Set the following Link Mode\"10hd/10fd/100hd/100fd/1000fd\"\n"},
    {"", "Note : Applicable Only for QE16XX family devices.\n"},
    {"", "e.g.: /lm \"10hd\"\n\n"},
    {"/ls", "To Set the following Link State flag \"down/up\".\n"},
    {"", "Note : Applicable Only for QE16XX family devices. \n"},
    {"", "e.g.: /ls \"down\"\n\n"},
    {"/ping", "To perform ping. \n"},
    {"", "Note : Applicable Only for QE16XX family devices. \n"},
    {"", "e.g.: /ping \"10.40.12.1\"\n\n"},
    {"/el", "To autonegotiate using one of the following restricted \n"},
    {"", "negotiation capabilities 10hd/10fd/100hd/100fd/1000fd. \n"},
    {"", "Note : Applicable Only for QE16XX family devices. \n"},
    {"", "e.g.: /el \n\n"},
    {"/gl", "Get device information.\n"},
    {"", "/gl [/v] [/i] [/b] [/l] [/k] [/p] [/o] [/e] \n"},
    {"", "args:\n"},
    {"", "1. /v           \t: Get driver version\n"},
    {"", "2. /i           \t: Get 8051 MCU Information .\n"},
    {"", "\t\t\t  (WARNING: Resets the 8051).\n"},
    {"", "2. /b           \t: Get adapter bits.\n"},
    {"", "3. /l           \t: Get adapter location.\n"},
    {"", "4. /k           \t: Get adapter registry key.\n"},
    {"", "5. /p           \t: Get adapter port.\n"},
    {"", "6. /o           \t: Get adapter PDO name.\n"},
    {"", "7. /e           \t: Get Ethernet Statistics.\n"},
};

// The span takes its length from the array, so tables of different sizes share this function and a
// new row needs no count changed. An empty table would print nothing.
void printRows(std::span<const HelpRow> rows) {
    // Without this the words would stand at the right end of their field, as streams pad on the
    // left by default. The setting stays on std::cout after the function returns, so later output
    // that uses a width is left-aligned too.
    std::cout << std::left;
    for (const HelpRow& row : rows) {
        // setw holds for the next item only, so it has to be set again for each row and never pads
        // the text. "/pspi" gets 15 blanks after it, an empty word gives 20. The width is a
        // minimum: a word of 20 characters or more is printed whole, with the text directly behind
        // it. A line end inside a text would put what follows at the left margin, which is why
        // long explanations are split into rows.
        std::cout << std::setw(20) << row.word << row.text;
    }
}

}  // namespace

// No banner here, so the output begins with the first command word. Nothing is flushed either: the
// text may wait in the stream's buffer until a later flush or the normal end of the program.
void PrintGeneralHelp() {
    printRows(kGeneralHelp);
}

// The banner carries its own final line end, so the first row starts on a fresh line and its word
// field is measured from column 0.
void PrintUsbHelp() {
    std::cout << kUsbBanner;
    printRows(kUsbHelp);
}

// The same two steps as for the hub help: banner first, then the table, both on std::cout so that
// they keep their order when output is redirected.
void PrintLanHelp() {
    std::cout << kLanBanner;
    printRows(kLanHelp);
}
