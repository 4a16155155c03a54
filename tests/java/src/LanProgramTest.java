import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orvane.lumora2.LANService;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The Ethernet exports that write: programming, restore, erase, item set and preview. */
class LanProgramTest {
    // The control commands that change a memory: EEPROM byte and block writes, EEPROM commands
    // (write enable, erase), OTP byte and block writes, OTP commands.
    private static final List<String> WRITES = List.of("2", "4", "5", "22", "24", "25");

    @AfterEach
    void tidy() {
        SimProbe.clearFaults();
        LANService.closeAll_lan_devices();
        LANService.closeAll_pcie_devices();
    }

    private static boolean wroteMemory(List<String> requests) {
        return requests.stream().anyMatch(r -> WRITES.contains(r.split(" ")[0]));
    }

    private static byte[] head(byte[] memory, int length) {
        return Arrays.copyOf(memory, length);
    }

    @Test
    void programsEepromWithAndWithoutMac() throws Exception {
        Lan.write("p.bin", Lan.qe1677Image(0xA5, 0x77));
        Lan.pcie();
        assertTrue(LANService.program_file_LAN(Lan.P0, 1, "p.bin", null));
        assertArrayEquals(new byte[] {(byte) 0xA5, 0x00, (byte) 0x80, 0x0F, 0x11, 0x22, 0x77},
                head(SimProbe.eeprom("p0"), 7));
        // A longer array gives its first six bytes.
        assertTrue(LANService.program_file_LAN(Lan.P0, 1, "p.bin",
                new byte[] {0x02, 0x04, 0x06, 0x08, 0x0A, 0x0C, 0x0E}));
        assertArrayEquals(new byte[] {(byte) 0xA5, 0x02, 0x04, 0x06, 0x08, 0x0A, 0x0C},
                head(SimProbe.eeprom("p0"), 7));
    }

    @ParameterizedTest
    @CsvSource({"0, 6", "4, 6", "-1, 6", "1, 5", "1, 0"})
    void refusedProgrammingWritesNothing(int access, int macLength) throws Exception {
        Lan.write("p.bin", Lan.qe1677Image(0xA5, 0x77));
        Lan.pcie();
        Lan.requests();
        assertFalse(LANService.program_file_LAN(Lan.P0, access, "p.bin", new byte[macLength]));
        assertFalse(LANService.program_file_LAN(Lan.P0, 1, null, null));
        assertEquals(List.of(), Lan.requests());
    }

    @Test
    void programsOtpAndMacOnlyEeprom() throws Exception {
        Lan.write("p.bin", Lan.qe1677Image(0xA5, 0x33));
        Lan.write("m.bin", new byte[] {(byte) 0xAA, 0x00, (byte) 0x80, 0x0F, 0x16, 0x04, 0x44});
        Lan.pcie();
        assertTrue(LANService.program_file_LAN(Lan.P3, 2, "p.bin", null));
        assertArrayEquals(new byte[] {(byte) 0xF3, 0x00, (byte) 0x80, 0x0F, 0x11, 0x22, 0x33},
                head(SimProbe.otp("p3"), 7));
        assertTrue(LANService.program_file_LAN(Lan.P1, 3, "m.bin", null));
        assertArrayEquals(new byte[] {(byte) 0xAA, 0x00, (byte) 0x80, 0x0F, 0x16, 0x04, 0x44},
                head(SimProbe.eeprom("p1"), 7));
    }

    @Test
    void programsASerialNumberIntoABridgeOnly() throws Exception {
        Lan.usb();
        assertEquals("QE1377", LANService.get_sku(Lan.U0));  // the chip tells the family
        assertTrue(LANService.program_file_LAN_withSerial(Lan.U0, 1, "qe1377.ini", "SN777",
                new byte[] {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
        Lan.usb();
        assertEquals("SN777", LANService.getLAN_widgets_values(Lan.U0, false, null, null).get("serial"));
        assertEquals("02:11:22:33:44:55",
                LANService.getLAN_widgets_values(Lan.U0, false, null, null).get("macaddr"));
        Lan.requests();
        assertFalse(LANService.program_file_LAN_withSerial(Lan.U0, 1, "qe1377.ini", null, null));
        assertFalse(LANService.program_file_LAN_withSerial(Lan.U0, 1, "qe1377.ini", "SN1",
                new byte[3]));
        // On a PCIe adapter its requests would go to the bridge family's adapter of that slot.
        Lan.pcie();
        Lan.requests();
        assertFalse(LANService.program_file_LAN_withSerial(Lan.P0, 1, "qe1377.ini", "SN1", null));
        assertEquals(List.of(), Lan.requests());
    }

    @Test
    void restoresAndErases() throws Exception {
        Lan.write("UI/qe1607.bin", Lan.qe1677Image(0xA5, 0x66));
        Lan.pcie();
        assertEquals("QE1607", LANService.get_sku(Lan.P0));
        assertTrue(LANService.restore_factory_default(Lan.P0));
        assertArrayEquals(new byte[] {(byte) 0xA5, 0x00, (byte) 0x80, 0x0F, 0x11, 0x22, 0x66},
                head(SimProbe.eeprom("p0"), 7));
        // Only from an EEPROM.
        assertFalse(LANService.restore_factory_default(Lan.P2));

        assertEquals(1, LANService.LanEraseEeprom(Lan.P0));
        byte[] erased = new byte[512];
        Arrays.fill(erased, (byte) 0xFF);
        assertArrayEquals(erased, SimProbe.eeprom("p0"));
        assertEquals(0, LANService.LanEraseEeprom(Lan.P2));  // no EEPROM
    }

    @Test
    void setWritesTheJsonCopyAndPrograms() throws Exception {
        Lan.pcie();
        // The host shows the items first: that opens the adapter and builds its item tables.
        assertEquals("0", LANService.getLAN_widgets_values(Lan.P0, false, null, null).get("LED0Function"));
        assertTrue(LANService.User_Lan_Memory_Selection(Lan.P0, 1));
        assertTrue(LANService.set_widgets_values(Lan.P0, List.of("LED0Function"), List.of("5")));
        assertEquals("{\n\"LED0Function\":\"5\"\n}", Files.readString(Path.of("jConfig.json")));
        Lan.pcie();
        assertEquals("5", LANService.getLAN_widgets_values(Lan.P0, false, null, null).get("LED0Function"));
    }

    @Test
    void previewWritesNothingToTheDevice() throws Exception {
        Lan.usb();
        assertNotNull(LANService.getLAN_widgets_values(Lan.U0, false, null, null));
        assertTrue(LANService.User_Lan_Memory_Selection(Lan.U0, 1));
        byte[] before = SimProbe.eeprom("u0");
        Lan.requests();
        assertTrue(LANService.previewLAN_set_widgets_values(Lan.U0, List.of("serial"), List.of("SN9")));
        assertFalse(wroteMemory(Lan.requests()));
        assertArrayEquals(before, SimProbe.eeprom("u0"));
        assertTrue(Files.exists(Path.of("jConfig.json")));
    }

    @Test
    void listsThatCannotBeReadWriteNoFile() throws Exception {
        Lan.pcie();
        Files.deleteIfExists(Path.of("jConfig.json"));
        Lan.requests();
        assertFalse(LANService.set_widgets_values(Lan.P0, null, List.of()));
        assertFalse(LANService.set_widgets_values(Lan.P0, List.of("LED0Function"), List.of()));
        assertFalse(LANService.previewLAN_set_widgets_values(Lan.P0, List.of(), null));
        assertFalse(LANService.set_widgets_values(25, List.of("LED0Function"), List.of("5")));
        assertFalse(Files.exists(Path.of("jConfig.json")));
        assertEquals(List.of(), Lan.requests());
    }
}
