import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orvane.lumora2.Hub;
import com.orvane.lumora2.HubService;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Configuration items of open hubs and of the offline hub; the factory restore. */
class ItemsTest {
    private static final Path JSON = Path.of("jConfig.json");
    // The hub's bcdDevice: an item whose change the host's hub search does not mind.
    private static final String CHARGING = "did";

    @AfterEach
    void tidy() throws Exception {
        SimProbe.clearFaults();
        HubService.offline_OrvUsbClose();
        HubService.OrvUsbCloseAllHubs();
        Files.deleteIfExists(JSON);
        SimProbe.sleep(2000);  // a hub reset by the test is back on the bus
    }

    private static String item(int hub, String name) {
        return HubService.get_widgets_values(hub, false).get(name);
    }

    /** The hub at the chain, listed and opened again after it left the bus for a reset. */
    private static int reopen(String chain) {
        HubService.OrvUsbCloseAllHubs();
        SimProbe.sleep(2000);
        return Fixture.open(chain);
    }

    @Test
    void readsEachOpenHubsOwnItems() {
        int qh21xx = Fixture.open("1-2");
        Hub.get_usb_hubs();
        int qh9207 = HubService.getIndex("1-1");
        HubService.set_selected_device(qh9207);
        HubService.set_selected_device(qh21xx);
        assertEquals("10528", item(qh9207, "pid"));  // 0x2920
        assertEquals("8550", item(qh21xx, "pid"));   // 0x2166
        assertEquals("10528", item(qh9207 + 256, "pid"));
    }

    @Test
    void aHubNotOpenHasNoItems() {
        int hub = Fixture.hub("1-2");
        assertNull(HubService.get_widgets_values(hub, false));
        assertEquals(3, HubService.getOrvUsbLastError(hub));
        assertNull(HubService.get_widgets_values(-1, false));
    }

    @ParameterizedTest
    @CsvSource(delimiter = '|', value = {
        "manufacturerlen,vid | 5,0x0424 | {\\n\"vid\":\"0x0424\"\\n}",
        "productlen,seriallen,manufacturerlen_30,productlen_30,seriallen_30,hce_manufacturerlen,"
            + "hce_productlen,hce_seriallen | 1,2,3,4,5,6,7,8 | {\\n\"hce_seriallen\":\"8\"\\n}",
        "vid,product | 1,a b | {\\n\"vid\":\"1\",\\n\"product\":\"a b\"\\n}",
        "manufacturerlen | 5 | {\\n\\n}"})
    void setLeavesAJsonCopyOfTheItems(String names, String values, String json) throws Exception {
        assertFalse(HubService.set_widgets_values(9, List.of(names.split(",")),
                List.of(values.split(","))));
        assertEquals(json.replace("\\n", "\n"), Files.readString(JSON));
    }

    @Test
    void refusesItemListsItCannotPair() {
        int hub = Fixture.open("1-2");
        List<Object> notText = new ArrayList<>(List.of("vid", 1));
        @SuppressWarnings("unchecked")
        List<String> mixed = (List<String>) (List<?>) notText;
        assertFalse(HubService.set_widgets_values(hub, List.of("vid", "pid"), List.of("1")));
        assertFalse(HubService.set_widgets_values(hub, null, List.of("1")));
        assertFalse(HubService.set_widgets_values(hub, mixed, List.of("1", "2")));
        assertEquals(0, HubService.preview_set_widgets_values(hub, List.of("vid"), null));
        assertFalse(Files.exists(JSON));
        assertEquals("1060", item(hub, "vid"));
    }

    @Test
    void previewWritesTheConfigurationFileOnly() throws Exception {
        int hub = Fixture.open("1-2");
        int size = HubService.preview_set_widgets_values(hub, List.of("vid"), List.of("0x1234"));
        assertTrue(size > 0);
        assertEquals(size, Files.size(Path.of("bConfig.cfg")));
        assertEquals("1060", item(hub, "vid"));
        assertEquals(0, HubService.preview_set_widgets_values(9, List.of("vid"), List.of("1")));
        HubService.close_device(hub);
        assertEquals(0, HubService.preview_set_widgets_values(hub, List.of("vid"), List.of("1")));
        assertEquals(3, HubService.getOrvUsbLastError(hub));
    }

    @Test
    void setProgramsTheHubAndRestoreTakesItBack() {
        int hub = Fixture.open("1-2");
        assertTrue(HubService.set_widgets_values(hub, List.of(CHARGING), List.of("0x0205")));
        hub = reopen("1-2");
        assertEquals("517", item(hub, CHARGING));
        assertTrue(HubService.restore_factory_default(hub, "QH2166"));
        hub = reopen("1-2");
        assertEquals("256", item(hub, CHARGING));
    }

    @Test
    void aHubWithoutConfigurationBlocksHasNothingToRestore() {
        int hub = Fixture.open("1-4");
        assertFalse(HubService.restore_factory_default(hub, "QH6512"));
        assertEquals(2, HubService.getOrvUsbLastError(hub));
        assertFalse(HubService.restore_factory_default(9, "QH6512"));
    }

    @Test
    void anOtpRestoreThatChangesNothingFails() throws Exception {
        int hub = Fixture.open("1-1");
        assertTrue(HubService.set_widgets_values(hub, List.of(CHARGING), List.of("0x0205")));
        hub = reopen("1-1");
        Fixture.startLog();
        SimProbe.clearTransfers();
        // Family 0 writes 0x00 over the record's checksum byte; OTP only sets bits.
        assertFalse(HubService.restore_factory_default(hub, "QH9207"));
        assertTrue(Arrays.stream(SimProbe.transfers()).anyMatch(t -> t.endsWith(" 41 00 07FB 0000 00")),
                String.join("\n", SimProbe.transfers()));
        assertTrue(Fixture.logLines().contains("Restore Factory Default : Failed"));
        assertFalse(Fixture.logLines().contains("Restore Factory Default : Succeeded"));
    }

    @Test
    void theOfflineHubReadsItsOptionFile() {
        Hub.get_usb_hubs();
        assertTrue(HubService.offline_OrvUsbOpen(0, "QH6276"));
        assertEquals("25206", HubService.get_widgets_values(7, true).get("pid"));  // 0x6276
        HubService.offline_OrvUsbClose();
        assertNull(HubService.get_widgets_values(0, true));
    }

    @ParameterizedTest
    @CsvSource(value = {"2, QH6276", "6, QH6276", "0, ../QH6276", "0, QH62/76", "0, ''",
        "0, QH6276QH6276QH6276QH6276QH6276QH6", "0, NULL"}, nullValues = "NULL")
    void refusesOfflineHubsItCannotMake(int family, String sku) {
        Hub.get_usb_hubs();
        assertFalse(HubService.offline_OrvUsbOpen(family, sku));
        assertNull(HubService.get_widgets_values(0, true));
    }

    @Test
    void theOfflineHubLeavesARealHubZeroAlone() {
        Hub.get_usb_hubs();
        String sku = HubService.set_selected_device(0);
        assertFalse(HubService.offline_OrvUsbOpen(1, "QH6276"));
        String pid = item(0, "pid");
        HubService.close_device(0);
        assertTrue(HubService.offline_OrvUsbOpen(1, "QH6276"));
        assertEquals(sku, HubService.set_selected_device(0));  // ends the offline hub
        assertNull(HubService.get_widgets_values(0, true));
        assertEquals(pid, item(0, "pid"));
    }

    @Test
    void aNewListingEndsTheOfflineHub() {
        Hub.get_usb_hubs();
        assertTrue(HubService.offline_OrvUsbOpen(0, "QH6276"));
        Hub.get_usb_hubs();
        assertNull(HubService.get_widgets_values(0, true));
        assertFalse(HubService.offline_set_widgets_values(0, List.of("vid"), List.of("1"), "o.cfg", false));
    }

    @ParameterizedTest
    @CsvSource({"out.cfg, out.json", "dir.cfg/out.cfg, dir.cfg/out.json"})
    void offlineSetWritesTheFileAndItsJsonCopy(String file, String json) throws Exception {
        Files.createDirectories(Path.of("dir.cfg"));
        Hub.get_usb_hubs();
        assertTrue(HubService.offline_OrvUsbOpen(0, "QH6276"));
        assertTrue(HubService.offline_set_widgets_values(0, List.of("vid"), List.of("0x1234"), file, false));
        assertTrue(Files.size(Path.of(file)) > 0);
        assertEquals("{\n\"vid\":\"0x1234\"\n}", Files.readString(Path.of(json)));
    }

    @Test
    void offlineSetOfABinFileLeavesTheConfigurationThere() throws Exception {
        Hub.get_usb_hubs();
        assertTrue(HubService.offline_OrvUsbOpen(1, "QH2166"));
        assertTrue(HubService.offline_set_widgets_values(1, List.of("vid"), List.of("0x1234"), "out.bin", true));
        assertNotEquals('{', Files.readAllBytes(Path.of("out.bin"))[0]);
    }

    @Test
    void offlineSetNeedsTheOfflineHubOfItsFamily() {
        Hub.get_usb_hubs();
        assertFalse(HubService.offline_set_widgets_values(0, List.of("vid"), List.of("1"), "a.cfg", false));
        assertTrue(HubService.offline_OrvUsbOpen(0, "QH6276"));
        assertFalse(HubService.offline_set_widgets_values(1, List.of("vid"), List.of("1"), "a.cfg", false));
        assertFalse(HubService.offline_set_widgets_values(0, List.of("vid"), List.of("1"), null, false));
        assertFalse(Files.exists(Path.of("a.cfg")));
        assertFalse(Files.exists(Path.of("a.json")));
    }
}
