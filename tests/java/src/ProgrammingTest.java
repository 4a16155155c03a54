import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orvane.lumora2.Hub;
import com.orvane.lumora2.HubService;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Programming files, dumps, file helpers and the hub feature exports. */
class ProgrammingTest {
    private static final String[] PORTS = {"1", "2", "3", "4", "5", "6", "7"};

    @AfterEach
    void tidy() {
        SimProbe.clearFaults();
        HubService.offline_OrvUsbClose();
        HubService.OrvUsbCloseAllHubs();
        SimProbe.sleep(2000);  // a hub reset by the test is back on the bus
    }

    private static int reopen(String chain) {
        HubService.OrvUsbCloseAllHubs();
        SimProbe.sleep(2000);
        return Fixture.open(chain);
    }

    private static String item(int hub, String name) {
        return HubService.get_widgets_values(hub, false).get(name);
    }

    private static long requests(String request) {
        return Arrays.stream(SimProbe.transfers()).filter(t -> t.contains(request)).count();
    }

    // On QH23XX: a QH21XX's OTP access leaves its memory window on bank 3, and its next open
    // then reads no SKU (see RestoreFaultTest).
    @Test
    void programsAConfigurationFileAndCountsItsBlock() throws Exception {
        int hub = Fixture.open("1-3");
        // A QH23XX keeps 7 bytes before its blocks.
        assertArrayEquals(new String[] {"8192", "0", "15", "7"}, HubService.get_otp_info(hub));
        int size = HubService.preview_set_widgets_values(hub, List.of("did"), List.of("0x0301"));
        assertTrue(HubService.program_file(hub, "bConfig.cfg"));
        hub = reopen("1-3");
        assertEquals("769", item(hub, "did"));
        // One block of `size` bytes from there, and its index record at the end.
        assertArrayEquals(new String[] {"8192", "1", "14", String.valueOf(15 + size)},
                HubService.get_otp_info(hub));
        assertFalse(HubService.program_file(hub, null));
    }

    @Test
    void programsAJsonFile() throws Exception {
        int hub = Fixture.open("1-1");
        Files.writeString(Path.of("items.json"), "{\"did\" : \"0x0302\"}");
        assertTrue(HubService.program_json_file(hub, "items.json"));
        hub = reopen("1-1");
        assertEquals("770", item(hub, "did"));
        assertFalse(HubService.program_json_file(hub, null));
    }

    @Test
    void usageOfHubsThatAreNotOpen() {
        int hub = Fixture.hub("1-2");
        assertArrayEquals(new String[] {"", "", "", ""}, HubService.get_otp_info(hub));
        assertEquals(3, HubService.getOrvUsbLastError(hub));
        assertArrayEquals(new String[] {"", "", "", ""}, HubService.get_otp_info(-1));
        assertEquals("::", HubService.get_firmware_config_location(hub));
        assertEquals("::", HubService.get_firmware_config_location(9));
    }

    @Test
    void anUnreadableAreaHasNoBytesInUse() {
        int hub = Fixture.open("1-4");
        SimProbe.stallNext(0x01, -1);
        assertEquals("0", HubService.get_otp_info(hub)[3]);
    }

    @Test
    void tellsWhereFirmwareAndConfigurationLive() {
        assertEquals("ROM::OTP", HubService.get_firmware_config_location(Fixture.open("1-4")));
    }

    @ParameterizedTest
    @CsvSource({"1-4, true, 0, 8192", "1-1, true, 0, 2048", "1-2, false, 4096, 4096",
        "1-2, false, 73728, 73728"})
    void dumpsTheConfigurationAreaOrTheSpiFlash(String chain, boolean otp, int length, long size)
            throws Exception {
        int hub = Fixture.open(chain);
        assertTrue(HubService.dumpMemory(hub, length, otp, "dump.bin"));
        assertEquals(size, Files.size(Path.of("dump.bin")));
    }

    @ParameterizedTest
    @CsvSource({"0", "-1", "73729"})  // the QH21XX merged image is 0x12000 bytes
    void refusesSpiDumpLengthsOutsideTheImage(int length) throws Exception {
        Files.deleteIfExists(Path.of("dump.bin"));
        int hub = Fixture.open("1-2");
        assertFalse(HubService.dumpMemory(hub, length, false, "dump.bin"));
        assertEquals(18, HubService.getOrvUsbLastError(hub));
        assertFalse(Files.exists(Path.of("dump.bin")));
    }

    @Test
    void namesTheDumpAfterTheTimeWithoutAName() throws Exception {
        int hub = Fixture.open("1-1");
        assertTrue(HubService.dumpMemory(hub, 0, true, null));
        try (var files = Files.list(Path.of("."))) {
            assertTrue(files.anyMatch(f -> f.getFileName().toString().matches(
                    "Read_OTP_01_02_2026_03_\\d\\d_\\d\\d\\.dump")));
        }
    }

    @ParameterizedTest
    @CsvSource(delimiter = '|', value = {"10 | 4 | 4", "3 | 6 | 6", "-1 | 2 | 2", "3 | 0 | 0"})
    void writesTheBytesItIsGiven(int arrayLength, int length, int size) throws Exception {
        byte[] data = null;
        if (arrayLength >= 0) {
            data = new byte[arrayLength];
            Arrays.fill(data, (byte) 0x5A);
        }
        assertTrue(HubService.WriteBinfile("out.bin", data, length));
        byte[] written = Files.readAllBytes(Path.of("out.bin"));
        assertEquals(size, written.length);
        for (int i = 0; i < size; ++i) {
            assertEquals(i < arrayLength ? 0x5A : 0, written[i]);
        }
    }

    @Test
    void refusesANegativeLengthOrNoFile() throws Exception {
        Files.deleteIfExists(Path.of("out.bin"));
        assertFalse(HubService.WriteBinfile("out.bin", new byte[4], -1));
        assertFalse(Files.exists(Path.of("out.bin")));
        assertFalse(HubService.WriteBinfile(null, new byte[4], 4));
    }

    @Test
    void parsesTheItemsOfAConfigurationFile() {
        Hub.get_usb_hubs();
        assertTrue(HubService.offline_OrvUsbOpen(1, "QH2166"));
        assertTrue(HubService.offline_set_widgets_values(1, List.of("manufacturer", "product"),
                List.of("Acme", "Box"), "s.cfg", false));
        HubService.offline_OrvUsbClose();
        String[] expected = new String[12];
        Arrays.fill(expected, "");
        assertArrayEquals(expected, HubService.Hub_OTP_Parser(2, "s.cfg"));
        assertArrayEquals(expected, HubService.Hub_OTP_Parser(1, "missing.cfg"));
        assertArrayEquals(expected, HubService.Hub_OTP_Parser(1, null));
        expected[0] = "manufacturer:Acme";
        expected[1] = "product:Box";
        assertArrayEquals(expected, HubService.Hub_OTP_Parser(1, "s.cfg"));
        // Record 0 was only lent: a hub 0 opens as before.
        assertTrue(!HubService.set_selected_device(0).isEmpty());
    }

    @Test
    void remapsTheQh17xxPorts() {
        int hub = Fixture.open("1-5");
        List<String> lines = Arrays.asList(HubService.DynamicPortRemapping(hub, PORTS, PORTS));
        assertEquals("USB2 Dynamic Port mapping:\n", lines.get(0));
        assertTrue(lines.contains("0xbf8030fb = 0x21 \t 0x43 \t 0x65 \t 0x07 \n"), lines.toString());
        assertTrue(lines.contains("USB3 Dynamic Port mapping: \n"));
        assertNull(HubService.DynamicPortRemapping(Fixture.open("1-2"), PORTS, PORTS));
    }

    @Test
    void refusesShortPortMapsBeforeSendingAnything() {
        int hub = Fixture.open("1-5");
        SimProbe.clearTransfers();
        assertNull(HubService.DynamicPortRemapping(hub, Arrays.copyOf(PORTS, 6), PORTS));
        assertEquals(18, HubService.getOrvUsbLastError(hub));
        assertNull(HubService.DynamicPortRemapping(hub, PORTS, null));
        assertEquals(0, SimProbe.transfers().length);
    }

    @Test
    void sendsTheVantrelPortRole() {
        int hub = Fixture.open("1-4");
        SimProbe.clearTransfers();
        assertTrue(HubService.do_vantrel(hub, 0x10102));
        assertEquals(1, requests(" 41 90 0102 0000"));
        long before = HubService.getOrvUsbLastError(hub);
        assertFalse(HubService.do_vantrel(9, 1));
        assertEquals(before, HubService.getOrvUsbLastError(hub));
    }

    @ParameterizedTest
    @CsvSource({"1500, 1024, true", "1500, 1025, false", "2, 4, false", "2, -1, false"})
    void writesAtMostTheVantrelDataItIsGiven(int elements, int length, boolean written) {
        int hub = Fixture.open("1-4");
        SimProbe.clearTransfers();
        String[] data = Collections.nCopies(elements, "A5").toArray(new String[0]);
        assertEquals(written, HubService.write_vrl_cfg(hub, data, length, true));
        if (!written) {
            assertEquals(18, HubService.getOrvUsbLastError(hub));
            assertEquals(0, SimProbe.transfers().length);
        }
    }

    @Test
    void refusesARoleSwitchItCannotBuild() {
        int hub = Fixture.open("1-5");
        SimProbe.clearTransfers();
        assertEquals(0, HubService.UsbRoleSwitch(hub, 1, true, 2));
        assertEquals(2, HubService.getOrvUsbLastError(hub));
        assertEquals(0, SimProbe.transfers().length);
        assertEquals(0, HubService.UsbRoleSwitch(Fixture.hub("1-4"), 1, true, 2));
    }
}
