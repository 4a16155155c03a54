import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orvane.lumora2.Hub;
import com.orvane.lumora2.HubService;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Listing, opening and closing hubs; the version, checksum and log switches. */
class ListingTest {
    @AfterEach
    void tidy() throws Exception {
        HubService.OrvUsbCloseAllHubs();
        Files.deleteIfExists(Path.of("KeltraConnect.ini"));
        HubService.EnableLogging(0);
    }

    @Test
    void listsEachHubOnceWithItsIdentity() {
        String[] hubs = Hub.get_usb_hubs();
        assertEquals(5, hubs.length);
        int index = HubService.getIndex("1-2");
        assertEquals("{\"Index\":\"" + index
                + "\",\"PortChain\":\"1-2\",\"VID\":\"0424\",\"PID\":\"2166\",\"DID\":\"0100\"}",
                hubs[index]);
        for (int i = 0; i < hubs.length; ++i) {
            assertTrue(hubs[i].startsWith("{\"Index\":\"" + i + "\",\"PortChain\":\"1-"), hubs[i]);
        }
    }

    @ParameterizedTest
    @CsvSource({"1-1", "1-3", "1-5"})
    void findsAHubByItsPortChainAndBack(String chain) {
        int hub = Fixture.hub(chain);
        assertEquals(chain, HubService.getPortChain(hub));
        assertEquals(chain, HubService.getPortChain(hub + 256));
    }

    @Test
    void answersUnknownHubsWithTheirFailureResults() {
        Hub.get_usb_hubs();
        assertEquals(-1, HubService.getIndex("9-9"));
        assertEquals(-1, HubService.getIndex(null));
        assertNull(HubService.getPortChain(5));
        assertNull(HubService.getPortChain(-1));
        assertEquals(1, HubService.getOrvUsbLastError(5));
        assertEquals(1, HubService.getOrvUsbLastError(-1));
        assertEquals("", HubService.set_selected_device(5));
        assertEquals("", HubService.getSPIFlashID(5));
    }

    @Test
    void opensAndClosesAHub() {
        int hub = Fixture.hub("1-1");
        assertEquals("QH9207", HubService.set_selected_device(hub));
        assertEquals(0, HubService.getOrvUsbLastError(hub));
        HubService.close_device(hub);
        assertEquals(0, HubService.getOrvUsbLastError(hub));
        HubService.close_device(hub);
        assertEquals(3, HubService.getOrvUsbLastError(hub));
        // Closed hubs may be opened again; the port chain stays readable only while found or open.
        assertNull(HubService.getPortChain(hub));
        assertEquals("QH9207", HubService.set_selected_device(hub + 256));
        assertEquals("1-1", HubService.getPortChain(hub));
    }

    @Test
    void aHubNotOpenHasNoConfigurationMode() {
        int hub = Fixture.hub("1-4");
        assertEquals(0, HubService.OrvUsbConfigMode(hub));
        assertEquals(3, HubService.getOrvUsbLastError(hub));
    }

    @Test
    void namesTheSpiFlashItKnows() {
        assertEquals("KSF92QFXXXX", HubService.getSPIFlashID(Fixture.open("1-2")));
        assertEquals("", HubService.getSPIFlashID(Fixture.open("1-1")));
    }

    @Test
    void listsTheSameQh9207SkusForEveryIndex() {
        String[] expected = {"QH02", "QH03", "QH0340", "QH08", "QH0840", "QH36", "QH62",
            "QH6276", "QH6276-1070", "QH6296", "QH6296-1070", "QH68", "QH6876", "QH6876-1070",
            "QH6896", "QH6896-1070", "QH92", "QH9200", "QH9206", "QH9206-1050", "QH9209"};
        for (int hub : new int[] {0, 7, 255, -1}) {
            assertArrayEquals(expected, HubService.getSKUList(hub));
        }
    }

    @Test
    void givesTheVersion() {
        assertEquals("\"lib_version\":\"2.0\"", HubService.get_version());
    }

    @ParameterizedTest
    @CsvSource({"sum.cfg, 38", "sum.bin, 38", "sum.txt, 0", "missing.cfg, 0"})
    void computesTheChecksumOfBinAndCfgFiles(String name, int checksum) throws Exception {
        if (!name.startsWith("missing")) Files.write(Path.of(name), new byte[] {0x12, 0x34});
        assertEquals(checksum, HubService.CalculateChecksum(name));
        assertEquals(0, HubService.CalculateChecksum(null));
    }

    @ParameterizedTest
    @CsvSource(delimiter = '|', value = {
        "                                   | 15000 FALSE",
        "AUTO_RETRY=TRUE                    | 15000 FALSE, 18000 FALSE, 21000 FALSE",
        "AUTO_RETRY=true                    | 15000 FALSE",
        "AUTO_RETRY=TRUE;RESTART_DELAY=100;RESTART_DELAY_OFFSET=50;VSM_DEVICE_SPECIFIC_INSTALL=TRUE"
            + " | 100 TRUE, 150 TRUE, 200 TRUE"})
    void retriesAsTheSettingsFileSays(String keys, String attempts) throws Exception {
        if (keys != null) {
            Files.writeString(Path.of("KeltraConnect.ini"),
                    "[HUB_RESET_DELAY]\n" + keys.replace(';', '\n') + "\n");
        }
        Hub.get_usb_hubs();
        Fixture.startLog();
        assertEquals("", HubService.set_selected_device(9));
        List<String> expected = Arrays.stream(attempts.split(", "))
                .map(a -> "OrvUsbOpen: Timeout : " + a.split(" ")[0]
                        + " ms,VSM Device Specific Install: " + a.split(" ")[1])
                .toList();
        assertEquals(expected, Fixture.logLines().stream()
                .filter(l -> l.startsWith("OrvUsbOpen: Timeout")).toList());
        assertEquals(expected.size(), Fixture.logLines().stream()
                .filter(l -> l.equals("Hub Controller was not enabled or Hub is not a Orvane HUB"))
                .count());
    }

    @Test
    void logsOnlyAtTheLevelsItWasGiven() throws Exception {
        Fixture.startLog();
        HubService.get_version();
        HubService.EnableLogging(3);  // refused: level 2 stays
        HubService.get_version();
        HubService.EnableLogging(1);
        HubService.get_version();
        HubService.EnableLogging(0);
        HubService.get_version();
        assertEquals(List.of("\"lib_version\":\"2.0\"", "KeltraConnect Tool Version: \"lib_version\":\"2.0\"",
                "EnableLogging : Invalid log level, Max level is 2", "",
                "\"lib_version\":\"2.0\"", "KeltraConnect Tool Version: \"lib_version\":\"2.0\"",
                "\"lib_version\":\"2.0\""), Fixture.logLines());
    }
}
