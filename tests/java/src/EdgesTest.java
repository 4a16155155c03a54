import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;

import com.orvane.lumora2.Hub;
import com.orvane.lumora2.HubService;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Arguments at their edges, and texts the library hands back byte for byte. */
class EdgesTest {
    private static final String HUGE = "x".repeat(100 * 1024);

    @Test
    void aHundredKilobyteTextIsJustAText() {
        Hub.get_usb_hubs();
        assertEquals(-1, HubService.getIndex(HUGE));
        assertEquals(0, HubService.CalculateChecksum(HUGE + ".bin"));
        assertFalse(HubService.offline_OrvUsbOpen(0, HUGE));
        assertFalse(HubService.program_file(0, HUGE));
        assertFalse(HubService.restore_factory_default(0, HUGE));
        String[] none = new String[12];
        Arrays.fill(none, "");
        assertArrayEquals(none, HubService.Hub_OTP_Parser(1, HUGE));
    }

    @Test
    void aNullListElementIsAnEmptyText() throws Exception {
        List<String> values = Arrays.asList((String) null);
        assertFalse(HubService.set_widgets_values(9, List.of("vid"), values));
        assertEquals("{\n\"vid\":\"\"\n}", Files.readString(Path.of("jConfig.json")));
    }

    // A QH21XX configuration block with a manufacturer string: its enable byte (0x3013), its
    // table entry (0x426F: length 6, at 0x4329) and the descriptor (length, type, UTF-16LE).
    private static byte[] blockWithManufacturer(int first, int second) {
        int[] block = {0x80, 0x30, 0x13, 0x01, 0x01,
            0x80, 0x42, 0x6F, 0x04, 0x00, 0x06, 0x43, 0x29,
            0x80, 0x43, 0x29, 0x06, 0x06, 0x03, first, 0x00, second, 0x00,
            0xFF};
        byte[] bytes = new byte[block.length];
        for (int i = 0; i < block.length; ++i) bytes[i] = (byte) block[i];
        return bytes;
    }

    @ParameterizedTest
    @CsvSource({"0x96, 0x7A, manufacturer:\u0096z", "0xC3, 0xA9, manufacturer:\u00e9",
        "0x41, 0x42, manufacturer:AB"})
    void textsThatAreNoUtf8ComeBackByteForByte(String first, String second, String expected)
            throws Exception {
        Files.write(Path.of("strings.cfg"),
                blockWithManufacturer(Integer.decode(first), Integer.decode(second)));
        assertEquals(expected, HubService.Hub_OTP_Parser(1, "strings.cfg")[0]);
    }

    @ParameterizedTest
    @CsvSource({"0", "256", "-256", "512"})
    void hubIndexesUseTheirLowEightBits(int hub) {
        Hub.get_usb_hubs();
        assertEquals("1-1", HubService.getPortChain(hub));
    }

    @Test
    void hubIndexMinusOneIsNoHub() {
        Hub.get_usb_hubs();
        assertNull(HubService.getPortChain(-1));
        assertEquals(1, HubService.getOrvUsbLastError(255));
        assertEquals("", HubService.set_selected_device(-1));
        assertNull(HubService.get_widgets_values(-1, false));
        assertNull(HubService.hub_xdata_transfer(-1, 0, 0, 1, true, null));
    }

    @Test
    void emptyAndShortArrays() {
        Hub.get_usb_hubs();
        int hub = HubService.getIndex("1-5");
        HubService.set_selected_device(hub);
        assertNull(HubService.DynamicPortRemapping(hub, new String[0], new String[7]));
        assertFalse(HubService.write_vrl_cfg(hub, new String[0], 1, true));
        assertEquals(18, HubService.getOrvUsbLastError(hub));
        assertFalse(HubService.WriteBinfile("e.bin", new byte[0], -5));
        assertNull(HubService.hub_xdata_transfer(9, 0, 0, 0, true, new String[0]));
        HubService.OrvUsbCloseAllHubs();
    }
}
