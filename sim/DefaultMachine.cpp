#include "sim/DefaultMachine.h"

namespace sim {

// Devices join this machine as their models are written.
const std::string_view kDefaultMachine = R"(; The machine the program runs on when KELTRA_SIM_MACHINE names none.
[machine]
administrator = yes

; USB. A 4-port hub of the maker carries its controller function on a fifth, internal port.
[host controller 1]
ports = 10

[host controller 2]
ports = 4

[hub qh9207]
at = 1-1
ports = 5
vid = 0x0424
pid = 0x2920
family = QH9207
sku = QH9207
; Factory strings: "Orvane", "USB2 Hub", language 0x0409, and the controller's language.
memory.0x3008 = 01
memory.0x3011 = 04 09
memory.0x3013 = 06 08 00
memory.0x3016 = 4F 00 72 00 76 00 61 00 6E 00 65 00
memory.0x3022 = 55 00 53 00 42 00 32 00 20 00 48 00 75 00 62 00
memory.0x4194 = 04 03 09 04
; A serial EEPROM on its I2C bus and its UART's lines looped back.
i2c.0x50 = eeprom 256
uart = loopback

; A USB 3 hub: its USB 2 half on port 2, its USB 3 half on port 7 of the same root hub.
[hub qh21xx]
at = 1-2
superspeed_at = 1-7
ports = 5
vid = 0x0424
pid = 0x2166
superspeed_pid = 0x5166
family = QH21XX
sku = QH2166
controller = composite
spi_flash = BF 25 8C
; Factory strings: USB2 "Orvane" and "USB2 Hub" from 0x4329 with their table, USB3 "Orvane"
; and "USB3 Hub" at 0x44C0 and 0x44D0 with theirs, the controller's language.
memory.0x3008 = 01
memory.0x3013 = 01 02 00
memory.0x426D = 01 07 00 0E 43 29 01 08 00 12 43 37
memory.0x4327 = 09 04
memory.0x4329 = 0E 03 4F 00 72 00 76 00 61 00 6E 00 65 00
memory.0x4337 = 12 03 55 00 53 00 42 00 32 00 20 00 48 00 75 00 62 00
memory.0x4418 = 0E 00 C0 00 12 00 D0 00 00 00 00 00
memory.0x444E = 02 03 00
memory.0x44C0 = 0E 03 4F 00 72 00 76 00 61 00 6E 00 65 00
memory.0x44D0 = 12 03 55 00 53 00 42 00 33 00 20 00 48 00 75 00 62 00
memory.0x4194 = 04 03 09 04

; A docking hub the tools never list, with a hub of the maker behind it.
[hub dock]
at = 1-3
ports = 4
vid = 0x0424
pid = 0x9240

[hub qh23xx]
at = 1-3-2
ports = 5
vid = 0x0424
pid = 0x2371
family = QH23XX
sku = QH2371
controller_driver_delay_ms = 5000
; Factory strings: USB2 "Orvane" and "USB2 Hub" from 0x4329 with their table, USB3 "Orvane"
; and "USB3 Hub" at 0x44C0 and 0x44D0 with theirs, the controller's language.
memory.0x3008 = 01
memory.0x3013 = 01 02 00
memory.0x426D = 01 07 00 0E 43 29 01 08 00 12 43 37
memory.0x4327 = 09 04
memory.0x4329 = 0E 03 4F 00 72 00 76 00 61 00 6E 00 65 00
memory.0x4337 = 12 03 55 00 53 00 42 00 32 00 20 00 48 00 75 00 62 00
memory.0x4414 = 0E 00 C0 00 12 00 D0 00 00 00 00 00
memory.0x444E = 01 02 00
memory.0x44C0 = 0E 03 4F 00 72 00 76 00 61 00 6E 00 65 00
memory.0x44D0 = 12 03 55 00 53 00 42 00 33 00 20 00 48 00 75 00 62 00
memory.0x4194 = 04 03 09 04

[hub qh17xx]
at = 1-4
superspeed_at = 1-8
ports = 7
vid = 0x0424
pid = 0x2729
superspeed_pid = 0x5729
family = QH17XX
sku = QH1729
spi_flash = BF 26 42
; Factory strings of every set (descriptors, location records, enable bytes), the USB3 strings
; with their location words and free offset, and three minihost rules.
memory.0xBF803013 = 01 02 00
memory.0xBFD23204 = 0E 03 4F 00 72 00 76 00 61 00 6E 00 65 00 12 03
memory.0xBFD23214 = 55 00 53 00 42 00 32 00 20 00 48 00 75 00 62 00
memory.0xBFD23224 = 02 03
memory.0xBFD23468 = 01 07 0E 00 04 32 D2 BF
memory.0xBFD23470 = 01 08 12 00 12 32 D2 BF
memory.0xBFD23478 = 01 09 02 00 24 32 D2 BF
memory.0xBFD2286A = 01 02 00
memory.0xBFD228FC = 0E 03 4F 00 72 00 76 00 61 00 6E 00 65 00 1E 03
memory.0xBFD2290C = 48 00 75 00 62 00 20 00 43 00 6F 00 6E 00 74 00
memory.0xBFD2291C = 72 00 6F 00 6C 00 6C 00 65 00 72 00
memory.0xBFD234B8 = 04 07 0E 00 FC 28 D2 BF
memory.0xBFD234C0 = 04 08 1E 00 0A 29 D2 BF
memory.0xBFD24124 = 02 03
memory.0xBFD23548 = 04 09 02 00 24 41 D2 BF
memory.0xBFD22A6A = 01 02 00
memory.0xBFD22B07 = 04
memory.0xBFD22B68 = 0E 03 4F 00 72 00 76 00 61 00 6E 00 65 00 1E 03
memory.0xBFD22B78 = 4E 00 43 00 4D 00 20 00 46 00 75 00 6E 00 63 00
memory.0xBFD22B88 = 74 00 69 00 6F 00 6E 00 20 00 31 00 02 03 1A 03
memory.0xBFD22B98 = 30 00 30 00 38 00 30 00 46 00 30 00 30 00 30 00
memory.0xBFD22BA8 = 30 00 30 00 30 00 31 00 02 03
memory.0xBFD234E0 = 05 07 0E 00 68 2B D2 BF
memory.0xBFD234E8 = 05 08 1E 00 76 2B D2 BF
memory.0xBFD234F0 = 05 09 02 00 94 2B D2 BF
memory.0xBFD234F8 = 05 0A 1A 00 96 2B D2 BF
memory.0xBFD23500 = 05 0B 02 00 B0 2B D2 BF
memory.0xBFD22C6A = 01 02 00
memory.0xBFD22D07 = 04
memory.0xBFD22D68 = 0E 03 4F 00 72 00 76 00 61 00 6E 00 65 00 1E 03
memory.0xBFD22D78 = 4E 00 43 00 4D 00 20 00 46 00 75 00 6E 00 63 00
memory.0xBFD22D88 = 74 00 69 00 6F 00 6E 00 20 00 32 00 02 03 1A 03
memory.0xBFD22D98 = 30 00 30 00 38 00 30 00 46 00 30 00 30 00 30 00
memory.0xBFD22DA8 = 30 00 30 00 30 00 32 00 02 03
memory.0xBFD23518 = 06 07 0E 00 68 2D D2 BF
memory.0xBFD23520 = 06 08 1E 00 76 2D D2 BF
memory.0xBFD23528 = 06 09 02 00 94 2D D2 BF
memory.0xBFD23530 = 06 0A 1A 00 96 2D D2 BF
memory.0xBFD23538 = 06 0B 02 00 B0 2D D2 BF
memory.0xBFCF8014 = 0E 00 B0 00 12 00 C0 00 02 00 D4 00
memory.0xBFCF804E = 01 02 00
memory.0xBFCF80B0 = 0E 03 4F 00 72 00 76 00 61 00 6E 00 65 00
memory.0xBFCF80C0 = 12 03 55 00 53 00 42 00 33 00 20 00 48 00 75 00
memory.0xBFCF80D0 = 62 00
memory.0xBFCF80D4 = 02 03
memory.0xBFD232CC = D8 00
memory.0xBFCF9900 = 34 12 24 04 01 01 78 56 5A 5A 02 02
memory.0xBFCF99F4 = 02
memory.0xBFCF99DC = 09 03 01
memory.0xBFCF99FC = 01

; A USB Ethernet adapter at SuperSpeed on port 1 of the QH17XX's USB 3 half, with a complete
; EEPROM image: MAC 00-80-0F-37-70-01, descriptors, strings and an LTM block.
[usb ethernet qe1377]
at = 1-8-1
keyword.DrvCmdMode = 2
; Its microcontroller: device version 0x1377, firmware 2.1 on an ASIC in normal mode.
mcu.0x080B = 13 77
mcu.0x0950 = 01 02 02
eeprom.0x0000 = A5 00 80 0F 37 70 01 00 00 00 00 03 10 00 00 00
eeprom.0x0010 = 08 04 04 02 00 00 00 00 00 00 00 00 00 00 00 00
eeprom.0x0020 = 00 00 00 09 04 0E 60 32 67 1A 80 00 00 00 00 16
eeprom.0x0030 = 31 12 3C 12 45 12 4E 12 57 12 4E 12 57 00 00 18
eeprom.0x0040 = 8D 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
eeprom.0x0050 = 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
eeprom.0x0060 = 00 00 05 0F 16 00 02 07 10 02 02 00 00 00 0A 10
eeprom.0x0070 = 03 00 0E 00 01 0A FF 07 12 01 10 03 FF 00 FF 09
eeprom.0x0080 = 24 04 77 13 00 01 01 02 03 01 09 02 39 00 01 01
eeprom.0x0090 = 00 A0 70 09 04 00 00 03 FF 00 FF 00 12 01 10 02
eeprom.0x00A0 = FF 00 FF 40 24 04 77 13 00 01 01 02 03 01 09 02
eeprom.0x00B0 = 27 00 01 01 00 A0 FA 09 04 00 00 03 FF 00 FF 00
eeprom.0x00C0 = 0E 03 4F 00 72 00 76 00 61 00 6E 00 65 00 32 03
eeprom.0x00D0 = 55 00 53 00 42 00 20 00 33 00 2E 00 30 00 20 00
eeprom.0x00E0 = 47 00 69 00 67 00 61 00 62 00 69 00 74 00 20 00
eeprom.0x00F0 = 45 00 74 00 68 00 65 00 72 00 6E 00 65 00 74 00
eeprom.0x0100 = 1A 03 30 00 30 00 30 00 30 00 30 00 30 00 30 00
eeprom.0x0110 = 30 00 30 00 30 00 30 00 31 00 06 0C 06 0C 06 0C
eeprom.0x0120 = 00 00 11 07 82 04 F8 08 00 00 00 00 00 00 00 00
eeprom.0x0130 = 00 00

; A hub of another maker on the second controller, with the maker's QH65XX behind it.
[hub other]
at = 2-1
ports = 4
vid = 0x5A5A
pid = 0x0104

[hub qh65xx]
at = 2-1-3
ports = 5
vid = 0x0424
pid = 0x2651
family = QH65XX
sku = QH6512
; Factory strings of every set: descriptors, location records and enable bytes.
memory.0xBF803013 = 01 02 00
memory.0xBF803813 = 01 02 00
memory.0xBFD23204 = 0E 03 4F 00 72 00 76 00 61 00 6E 00 65 00 12 03
memory.0xBFD23214 = 55 00 53 00 42 00 32 00 20 00 48 00 75 00 62 00
memory.0xBFD23224 = 02 03
memory.0xBFD23468 = 01 07 0E 00 04 32 D2 BF
memory.0xBFD23470 = 01 08 12 00 12 32 D2 BF
memory.0xBFD23478 = 01 09 02 00 24 32 D2 BF
memory.0xBFD23344 = 0E 03 4F 00 72 00 76 00 61 00 6E 00 65 00 16 03
memory.0xBFD23354 = 55 00 53 00 42 00 32 00 20 00 48 00 75 00 62 00
memory.0xBFD23364 = 20 00 32 00 02 03
memory.0xBFD23490 = 03 07 0E 00 44 33 D2 BF
memory.0xBFD23498 = 03 08 16 00 52 33 D2 BF
memory.0xBFD234A0 = 03 09 02 00 68 33 D2 BF
memory.0xBFD2285A = 01 02 00
memory.0xBFD228DC = 0E 03 4F 00 72 00 76 00 61 00 6E 00 65 00 1E 03
memory.0xBFD228EC = 48 00 75 00 62 00 20 00 43 00 6F 00 6E 00 74 00
memory.0xBFD228FC = 72 00 6F 00 6C 00 6C 00 65 00 72 00 02 03
memory.0xBFD234B8 = 04 07 0E 00 DC 28 D2 BF
memory.0xBFD234C0 = 04 08 1E 00 EA 28 D2 BF
memory.0xBFD234C8 = 04 09 02 00 08 29 D2 BF
memory.0xBFD22A5A = 01 02 00
memory.0xBFD22AE8 = 04
memory.0xBFD22B48 = 0E 03 4F 00 72 00 76 00 61 00 6E 00 65 00 1E 03
memory.0xBFD22B58 = 4E 00 43 00 4D 00 20 00 46 00 75 00 6E 00 63 00
memory.0xBFD22B68 = 74 00 69 00 6F 00 6E 00 20 00 31 00 02 03 1A 03
memory.0xBFD22B78 = 30 00 30 00 38 00 30 00 46 00 30 00 30 00 30 00
memory.0xBFD22B88 = 30 00 30 00 30 00 33 00 02 03
memory.0xBFD234E0 = 05 07 0E 00 48 2B D2 BF
memory.0xBFD234E8 = 05 08 1E 00 56 2B D2 BF
memory.0xBFD234F0 = 05 09 02 00 74 2B D2 BF
memory.0xBFD234F8 = 05 0A 1A 00 76 2B D2 BF
memory.0xBFD23500 = 05 0B 02 00 90 2B D2 BF
memory.0xBFD22C5A = 01 02 00
memory.0xBFD22CE8 = 04
memory.0xBFD22D48 = 0E 03 4F 00 72 00 76 00 61 00 6E 00 65 00 1E 03
memory.0xBFD22D58 = 4E 00 43 00 4D 00 20 00 46 00 75 00 6E 00 63 00
memory.0xBFD22D68 = 74 00 69 00 6F 00 6E 00 20 00 32 00 02 03 1A 03
memory.0xBFD22D78 = 30 00 30 00 38 00 30 00 46 00 30 00 30 00 30 00
memory.0xBFD22D88 = 30 00 30 00 30 00 34 00 02 03
memory.0xBFD23518 = 06 07 0E 00 48 2D D2 BF
memory.0xBFD23520 = 06 08 1E 00 56 2D D2 BF
memory.0xBFD23528 = 06 09 02 00 74 2D D2 BF
memory.0xBFD23530 = 06 0A 1A 00 76 2D D2 BF
memory.0xBFD23538 = 06 0B 02 00 90 2D D2 BF

; A QH21XX whose controller function is off: the tools reach it through the hub class filter.
[hub qh21xx_off]
at = 2-2
ports = 5
vid = 0x0424
pid = 0x2167
family = QH21XX
sku = QH2166
controller_enabled = no

; A device reached only through the filter, running its firmware from SPI flash.
[hub qh2201]
at = 2-3
ports = 2
vid = 0x0424
pid = 0x2201
family = QH2201
spi_boot = yes

; The maker's PCIe Gigabit Ethernet controller with a programmed EEPROM (MAC 00-80-0F-16-07-01),
; cabled to a gigabit switch port that offers pause, behind which a host at 192.0.2.1 answers ARP
; and ping; the machine's own address on it is 192.0.2.10. Its microcontroller: device version
; 0x1607, firmware 1.4 on an ASIC in normal mode.
[pcie qe1607]
at = 1:0.0
device_id = 0x1607
eeprom.0x0000 = A5 00 80 0F 16 07 01
; No configuration value to load (bytes 7-10), the four LEDs on (byte 29), other settings 0.
eeprom.0x0007 = 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0F 00 00 00 00 00 00 00 00
partner = 1000fd, pause
traffic = host
host_ip = 192.0.2.1
ip = 192.0.2.10/24
mcu.0x080B = 16 07
mcu.0x0950 = 04 01 02
)";

}  // namespace sim
