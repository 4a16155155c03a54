import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orvane.lumora2.LANService;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.HashMap;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The Ethernet exports that read: discovery, memories, SKU, registers, dumps, items. */
class LanTest {
    @AfterEach
    void tidy() {
        SimProbe.clearFaults();
        LANService.closeAll_lan_devices();
        LANService.closeAll_pcie_devices();
    }

    @Test
    void discoveryListsEachFamilyAndClearsTheOther() {
        assertEquals(List.of(
                "{\"Index\":\"0\",\"VID\":\"0424\",\"PID\":\"7500\",\"Mac\":\"00:80:0F:37:70:01\"}",
                "{\"Index\":\"1\",\"VID\":\"0424\",\"PID\":\"2222\",\"Mac\":\"00:80:0F:37:70:22\"}"),
                Lan.usb().subList(0, 2));
        List<String> usb = Lan.usb();
        assertEquals(4, usb.size(), usb.toString());
        assertTrue(usb.get(2).startsWith("{\"Index\":\"2\",\"VID\":\"0424\",\"PID\":\"1374\""), usb.get(2));
        assertTrue(usb.get(3).startsWith("{\"Index\":\"3\",\"VID\":\"0424\",\"PID\":\"1388\""), usb.get(3));

        List<String> pcie = Lan.pcie();
        assertEquals(List.of(
                "{\"Index\":\"0\",\"VID\":\"1055\",\"PID\":\"0A01\",\"Mac\":\"00:80:0F:16:07:01\"}",
                "{\"Index\":\"1\",\"VID\":\"1055\",\"PID\":\"0A02\",\"Mac\":\"00:80:0F:16:04:02\"}",
                "{\"Index\":\"2\",\"VID\":\"1055\",\"PID\":\"0A03\",\"Mac\":\"00:80:0F:16:07:03\"}"),
                pcie.subList(0, 3));
        assertEquals(4, pcie.size(), pcie.toString());
        // The PCIe discovery took the table over: record 3 is p3 (it has a configuration space),
        // no longer the bridge u3, and the other way round.
        assertArrayEquals(new long[] {0x16071055L}, LANService.LAN_reg_pcie_read(3, 0, 1));
        Lan.usb();
        assertArrayEquals(new long[] {0}, LANService.LAN_reg_pcie_read(3, 0, 1));
        assertArrayEquals(new long[] {0x13880000L}, LANService.LAN_reg_read(3, 0, 1));
        assertNull(LANService.get_sku(4));
    }

    @ParameterizedTest
    @CsvSource({
        "false, 0, EEPROM", "false, 1, OTP_0x101", "false, 2, ''",
        "true, 0, EEPROM", "true, 1, EEPROM_MAC", "true, 2, OTP_0x01", "true, 3, ''"})
    void memoryInUse(boolean pcie, int adapter, String memory) {
        if (pcie) Lan.pcie(); else Lan.usb();
        assertEquals(memory, LANService.get_lan_memory(adapter));
    }

    @ParameterizedTest
    @CsvSource({
        "false, 0, QE1377", "false, 2, QE1374", "false, 3, ", "true, 0, QE1607", "true, 1, QE1604"})
    void skuOfTheChip(boolean pcie, int adapter, String sku) {
        if (pcie) Lan.pcie(); else Lan.usb();
        assertEquals(sku, LANService.get_sku(adapter));
    }

    @ParameterizedTest
    @CsvSource({"false, 0, 256", "false, 1, 0", "false, 2, 512", "true, 0, 512", "true, 1, 256",
                "true, 2, 0"})
    void eepromSize(boolean pcie, int adapter, int size) {
        if (pcie) Lan.pcie(); else Lan.usb();
        assertEquals(size, LANService.GetEepromSize(adapter));
    }

    @Test
    void anAdapterIndexOutsideTheTableSendsNothing() {
        Lan.pcie();
        Lan.requests();
        for (int adapter : new int[] {20, 255, -1}) {
            assertNull(LANService.get_lan_memory(adapter));
            assertNull(LANService.LAN_reg_read(adapter, 0, 1));
            assertFalse(LANService.LAN_reg_write(adapter, 0x200, 1, new int[] {1}));
            assertEquals(0, LANService.GetEepromSize(adapter));
            assertEquals(0, LANService.LanEraseEeprom(adapter));
            // The failure code of both families, never 0.
            assertEquals(1, LANService.getOrvLANLastError(adapter));
        }
        // 256 names adapter 0.
        assertEquals("EEPROM", LANService.get_lan_memory(256));
        Lan.requests();
        // Beyond the adapters found: no family object.
        assertNull(LANService.get_lan_memory(4));
        assertEquals(List.of(), Lan.requests());
    }

    @Test
    void registerReads() {
        Lan.pcie();
        assertArrayEquals(new long[] {0x16070010L}, LANService.LAN_reg_read(Lan.P0, 0, 1));
        assertArrayEquals(new long[] {0x16071055L}, LANService.LAN_reg_pcie_read(Lan.P0, 0, 1));
        assertArrayEquals(new int[] {0x0007, 0xC130}, LANService.LAN_phy_read(Lan.P0, 2, 2));
        long[] all = LANService.LAN_reg_read(Lan.P0, 0, 256);
        assertEquals(256, all.length);
        assertEquals(0x16070010L, all[0]);
        assertEquals(256, LANService.LAN_reg_pcie_read(Lan.P0, 0, 256).length);
        // 256 PHY registers: one request each.
        Lan.requests();
        assertEquals(256, LANService.LAN_phy_read(Lan.P0, 0, 256).length);
        assertEquals(256, Lan.requests().size());

        Lan.usb();
        assertArrayEquals(new long[] {0x13770000L}, LANService.LAN_reg_read(Lan.U0, 0, 1));
        assertArrayEquals(new int[] {0x0007, 0xC130}, LANService.LAN_phy_read(Lan.U0, 2, 2));
        // The bridge has no PCI configuration space: no contents, and nothing asked.
        Lan.requests();
        assertArrayEquals(new long[2], LANService.LAN_reg_pcie_read(Lan.U0, 0, 2));
        assertFalse(LANService.LAN_reg_pcie_write(Lan.U0, 4, 1, new int[] {0}));
        assertEquals(List.of(), Lan.requests());
    }

    @Test
    void registerCountEdges() {
        Lan.pcie();
        Lan.requests();
        assertArrayEquals(new long[0], LANService.LAN_reg_read(Lan.P0, 0, 0));
        assertArrayEquals(new int[0], LANService.LAN_phy_read(Lan.P0, 0, 0));
        for (int count : new int[] {-1, 257, Integer.MIN_VALUE}) {
            assertNull(LANService.LAN_reg_read(Lan.P0, 0, count));
            assertNull(LANService.LAN_reg_pcie_read(Lan.P0, 0, count));
            assertNull(LANService.LAN_phy_read(Lan.P0, 0, count));
            assertFalse(LANService.LAN_reg_write(Lan.P0, 0x200, count, new int[300]));
            assertFalse(LANService.LAN_phy_write(Lan.P0, 0, count, new short[300]));
        }
        // A count beyond the values given, or no values.
        assertFalse(LANService.LAN_reg_write(Lan.P0, 0x200, 2, new int[] {1}));
        assertFalse(LANService.LAN_reg_pcie_write(Lan.P0, 0x200, 1, null));
        assertFalse(LANService.LAN_phy_write(Lan.P0, 0, 3, new short[2]));
        assertEquals(List.of(), Lan.requests());
    }

    @Test
    void registerWritesOfOneAndOfAWholeArray() {
        Lan.pcie();
        // Registers 0x200 to 0x5FC of the controller keep what is written.
        assertTrue(LANService.LAN_reg_write(Lan.P0, 0x200, 1, new int[] {0xCAFEF00D, 7}));
        assertArrayEquals(new long[] {0xCAFEF00DL}, LANService.LAN_reg_read(Lan.P0, 0x200, 1));
        int[] values = new int[256];
        for (int i = 0; i < values.length; i++) values[i] = 0x01010101 * i;
        Lan.requests();
        assertTrue(LANService.LAN_reg_write(Lan.P0, 0x200, 256, values));
        assertEquals(256, Lan.requests().size());
        long[] back = LANService.LAN_reg_read(Lan.P0, 0x200, 256);
        for (int i = 0; i < values.length; i++) assertEquals(values[i] & 0xFFFFFFFFL, back[i]);

        // PHY register 7 (next page) keeps what is written; the high bits of a short are its own.
        assertTrue(LANService.LAN_phy_write(Lan.P0, 7, 1, new short[] {(short) 0xA001}));
        assertArrayEquals(new int[] {0xA001}, LANService.LAN_phy_read(Lan.P0, 7, 1));
    }

    /** The one dump in the current folder whose name starts so (and ends in _MM_SS.bin). */
    private static Path dump(String start) throws Exception {
        try (var files = Files.list(Path.of("."))) {
            List<Path> found = files.filter(p -> p.getFileName().toString()
                    .matches(java.util.regex.Pattern.quote(start) + "\\d\\d_\\d\\d\\.bin")).toList();
            assertEquals(1, found.size(), found.toString());
            return found.get(0);
        }
    }

    @Test
    void dumpsNameTheirFileFromTheLocalTime() throws Exception {
        Lan.pcie();
        assertTrue(LANService.dump_LAN_memory(Lan.P0, false, 0, null));
        assertTrue(LANService.dump_LAN_memory(Lan.P0, true, 0, ""));
        // The machine's clock started at 03:04:05 on 2 January 2026 and runs on.
        byte[] eeprom = Files.readAllBytes(dump("Read_EEPROM_01_02_2026_03_"));
        assertEquals(512, eeprom.length);
        assertEquals(0xA5, Lan.unsigned(eeprom[0]));
        assertEquals(512, Files.readAllBytes(dump("Read_OTP_01_02_2026_03_")).length);
        assertTrue(LANService.dump_LAN_memory(Lan.P0, false, 16, "given.bin"));
        assertEquals(16, Files.readAllBytes(Path.of("given.bin")).length);
        Lan.requests();
        assertFalse(LANService.dump_LAN_memory(Lan.P0, false, 513, "x.bin"));
        assertFalse(LANService.dump_LAN_memory(Lan.P0, false, -1, "x.bin"));
        assertEquals(List.of(), Lan.requests());
        assertFalse(Files.exists(Path.of("x.bin")));
    }

    @Test
    void memorySelectionAndBootMemory() {
        Lan.pcie();
        LANService.get_lan_memory(Lan.P0);  // the adapter runs from its EEPROM
        assertTrue(LANService.User_Lan_Memory_Selection(Lan.P0, 1));
        assertTrue(LANService.LAN_BOOT_MEMORY(Lan.P0));
        // The OTP is not programmed while the adapter runs from its EEPROM.
        assertTrue(LANService.User_Lan_Memory_Selection(Lan.P0, 2));
        assertFalse(LANService.LAN_BOOT_MEMORY(Lan.P0));
        assertEquals(0x600B, LANService.getOrvLANLastError(Lan.P0));
        assertFalse(LANService.User_Lan_Memory_Selection(Lan.P0, 6));

        Lan.usb();
        assertFalse(LANService.User_Lan_Memory_Selection(Lan.U0, 3));  // no MAC-only EEPROM
        assertTrue(LANService.User_Lan_Memory_Selection(Lan.U0, 2));
    }

    @Test
    void theSharedEntryAndTheNoOperation() {
        assertNull(LANService.getSKUList(0));
        assertNull(LANService.set_selected_device(0));
        LANService.LocalServices(0);
    }

    @Test
    void afterCloseEveryExportFailsUntilRediscovered() {
        Lan.pcie();
        assertNotNull(LANService.getLAN_widgets_values(Lan.P0, false, null, null));  // opens it
        LANService.close_lan_device(Lan.P0);
        LANService.close_lan_device(Lan.P0);
        Lan.requests();
        assertNull(LANService.get_lan_memory(Lan.P0));
        assertNull(LANService.get_sku(Lan.P0));
        assertNull(LANService.LAN_reg_read(Lan.P0, 0, 1));
        assertFalse(LANService.LAN_reg_write(Lan.P0, 0x200, 1, new int[] {1}));
        assertNull(LANService.LAN_phy_read(Lan.P0, 0, 1));
        assertFalse(LANService.dump_LAN_memory(Lan.P0, false, 0, "closed.bin"));
        assertEquals(0, LANService.GetEepromSize(Lan.P0));
        assertFalse(LANService.User_Lan_Memory_Selection(Lan.P0, 1));
        assertFalse(LANService.LAN_BOOT_MEMORY(Lan.P0));
        assertFalse(LANService.restore_factory_default(Lan.P0));
        assertEquals(0, LANService.LanEraseEeprom(Lan.P0));
        assertFalse(LANService.program_file_LAN(Lan.P0, 1, "image.bin", null));
        assertNull(LANService.getLAN_widgets_values(Lan.P0, false, null, null));
        assertFalse(LANService.set_widgets_values(Lan.P0, List.of(), List.of()));
        assertEquals(List.of(), Lan.requests());
        // Its neighbour still works, and a discovery brings it back.
        assertEquals("EEPROM_MAC", LANService.get_lan_memory(Lan.P1));
        Lan.pcie();
        assertEquals("EEPROM", LANService.get_lan_memory(Lan.P0));
    }

    @Test
    void closeAllsCloseTheFamilyAndItsControlDevice() {
        Lan.usb();
        assertNotNull(LANService.getLAN_widgets_values(Lan.U0, false, null, null));
        LANService.closeAll_lan_devices();
        assertNull(LANService.get_lan_memory(Lan.U0));
        assertEquals(1, LANService.getOrvLANLastError(Lan.U0));
        Lan.pcie();
        assertNotNull(LANService.getLAN_widgets_values(Lan.P1, false, null, null));
        LANService.closeAll_pcie_devices();
        assertNull(LANService.get_lan_memory(Lan.P1));
        assertEquals(2, LANService.getOrvLANLastError(Lan.P1));
    }

    @Test
    void onlineItemsHaveOneEntryPerName() {
        Lan.pcie();
        HashMap<String, String> items = LANService.getLAN_widgets_values(Lan.P0, false, null, null);
        assertEquals(52, items.size());
        assertEquals("00:80:0F:16:07:01", items.get("macaddr"));
        Lan.usb();
        HashMap<String, String> bridge = LANService.getLAN_widgets_values(Lan.U1, false, null, null);
        assertEquals(56, bridge.size());
        assertEquals("00:80:0F:37:70:22", bridge.get("macaddr"));
        assertNull(LANService.getLAN_widgets_values(Lan.U2, false, null, null));  // blank
    }

    @Test
    void offlineItemsComeFromTheUiImage() throws Exception {
        Lan.write("UI/qe1607.bin", Lan.qe1677Image(0xA5, 0x55));
        Lan.write("UI/qe1377.bin", Lan.qe1377Image());
        Lan.write("given.bin", Lan.qe1677Image(0xA5, 0x44));
        Lan.requests();
        HashMap<String, String> items = LANService.getLAN_widgets_values(31, true, "QE1607", null);
        assertEquals(52, items.size());
        assertEquals("00:80:0F:11:22:55", items.get("macaddr"));
        assertEquals("00:80:0F:11:22:44",
                LANService.getLAN_widgets_values(31 + 256, true, "QE1607", "given.bin").get("macaddr"));
        assertEquals("02:1A:2B:3C:4D:5E",
                LANService.getLAN_widgets_values(11, true, "QE1377", null).get("macaddr"));
        for (String sku : new String[] {"QE1604", "../UI/qe1607", "QE16070", "QE16G7", null}) {
            assertNull(LANService.getLAN_widgets_values(31, true, sku, null), sku);
        }
        assertNull(LANService.getLAN_widgets_values(20, true, "QE1607", null));
        assertNull(LANService.getLAN_widgets_values(31, true, "QE1607", "missing.bin"));
        assertEquals(List.of(), Lan.requests());
    }

    /**
     * The memory code sets record 0's selection (the image's signature) and EEPROM size (how
     * much of the image a bridge's file holds); a code outside 1 to 5 keeps the earlier code's.
     */
    @ParameterizedTest
    @CsvSource({"31, 1, 1, 0xA5", "31, 2, 2, 0xF3", "31, 3, 3, 0xAA", "31, 4, 4, 0xA5",
                "31, 5, 5, 0xAA", "31, 5, 7, 0xAA", "31, 1, 7, 0xA5", "31, 3, 0, 0xAA",
                "11, 1, 1, 0xA5", "11, 2, 2, 0xF3", "11, 4, 4, 0xA5"})
    void offlineSetBuildsTheFileOfTheMemoryCode(int family, int first, int code, String signature)
            throws Exception {
        Lan.write("UI/qe1607.bin", Lan.qe1677Image(0xA5, 0x55));
        Lan.write("UI/qe1377.bin", Lan.qe1377Image());
        String sku = family == 31 ? "QE1607" : "QE1377";
        String item = family == 31 ? "LED0Function" : "serial";
        assertNotNull(LANService.getLAN_widgets_values(family, true, sku, null));
        Lan.requests();
        assertTrue(LANService.offline_set_widgets_values(sku, first, List.of(item), List.of("5"),
                "first.bin"));
        assertTrue(LANService.offline_set_widgets_values(sku, code, List.of(item), List.of("5"),
                "offline.bin"));
        byte[] file = Files.readAllBytes(Path.of("offline.bin"));
        assertEquals(Integer.decode(signature), Lan.unsigned(file[0]));
        assertEquals(List.of(), Lan.requests());
    }

    @Test
    void offlineSetNeedsAnOfflineRecordZero() throws Exception {
        Lan.pcie();
        assertFalse(LANService.offline_set_widgets_values("QE1607", 4, List.of("LED0Function"),
                List.of("5"), "live.bin"));
        assertFalse(Files.exists(Path.of("live.bin")));
        // Adapter 0 kept its size and selection: it still programs nothing into OTP.
        assertEquals(512, LANService.GetEepromSize(Lan.P0));

        Lan.write("UI/qe1607.bin", Lan.qe1677Image(0xA5, 0x55));
        assertNotNull(LANService.getLAN_widgets_values(31, true, "QE1607", null));
        assertFalse(LANService.offline_set_widgets_values("QE1607", 1, List.of("LED0Function"),
                List.of("5"), null));
        assertFalse(LANService.offline_set_widgets_values("QE1607", 1, List.of("LED0Function"),
                List.of(), "unequal.bin"));
        assertFalse(LANService.offline_set_widgets_values("QE1607", 1, null, List.of(), "n.bin"));
        assertFalse(Files.exists(Path.of("unequal.bin")));
    }
}
