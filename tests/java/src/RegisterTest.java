import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orvane.lumora2.HubService;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.ValueSource;

/** Register pairs and blocks of open hubs, and the settings file's hub lists. */
class RegisterTest {
    private static final Path INI = Path.of("KeltraConnect.ini");

    @AfterEach
    void tidy() throws Exception {
        SimProbe.clearFaults();
        HubService.OrvUsbCloseAllHubs();
        Files.deleteIfExists(INI);
    }

    private static long memoryWrites() {
        return Arrays.stream(SimProbe.transfers()).filter(t -> t.contains(" 41 03 ")).count();
    }

    @ParameterizedTest
    @CsvSource({"1-1, 0x3000, 0x0424", "1-1, 0x3002, 0x2920", "1-4, 0xBF803000, 0x0424",
        "1-4, 0xBF803002, 0x2651"})
    void readsTheHubsIdentityAsRegisterPairs(String chain, String address, String value) {
        int hub = Fixture.open(chain);
        assertEquals(Long.decode(value), HubService.hub_xdata_read(hub, Long.decode(address).intValue(), 0));
        assertEquals(Long.decode(value), HubService.hub_xdata_read(hub + 256, Long.decode(address).intValue(), 0));
    }

    @ParameterizedTest
    @CsvSource({"1-1, 0x4800", "1-5, 0xBFD23800"})
    void writesAPairLowByteFirst(String chain, String address) {
        int hub = Fixture.open(chain);
        int at = Long.decode(address).intValue();
        SimProbe.clearTransfers();
        HubService.hub_xdata_write(hub, at, 0x1BEEF);
        assertTrue(SimProbe.transfers()[0].endsWith(" EF BE"), SimProbe.transfers()[0]);
        assertEquals(0xBEEF, HubService.hub_xdata_read(hub, at, 0));
        assertEquals(0, HubService.getOrvUsbLastError(hub));
    }

    @Test
    void aHubNotOpenReadsZero() {
        int hub = Fixture.hub("1-1");
        assertEquals(0, HubService.hub_xdata_read(hub, 0x3000, 0));
        assertEquals(3, HubService.getOrvUsbLastError(hub));
        assertEquals(0, HubService.hub_xdata_read(-1, 0x3000, 0));
    }

    @Test
    void transfersBlocksAsDecimalTextsInAndHexadecimalTextsOut() {
        int hub = Fixture.open("1-1");
        assertArrayEquals(new String[] {"36", "4", "32"},
                HubService.hub_xdata_transfer(hub, 0x3000, 0, 3, true, null));
        assertArrayEquals(new String[] {"", "", ""}, HubService.hub_xdata_transfer(
                hub, 0x4800, 0, 3, false, new String[] {"0A", "ff", "0x00"}));
        assertArrayEquals(new String[] {"10", "255", "0"},
                HubService.hub_xdata_transfer(hub, 0x4800, 0, 3, true, null));
    }

    @ParameterizedTest
    @CsvSource({"0, true, 0, 2", "0, false, 0, 2", "-1, true, 0, 2", "-1, false, 0, 2",
        "65536, true, 0, 2", "2, false, 3, 18", "0, false, 1, 18"})
    void refusesBadCountsWithoutWriting(int count, boolean read, int texts, int error) {
        int hub = Fixture.open("1-1");
        SimProbe.clearTransfers();
        String[] values = new String[texts];
        Arrays.fill(values, "01");
        assertNull(HubService.hub_xdata_transfer(hub, 0x4800, 0, count, read, values));
        assertEquals(error, HubService.getOrvUsbLastError(hub));
        assertEquals(0, memoryWrites());
    }

    @Test
    void refusesAWriteWithoutValues() {
        int hub = Fixture.open("1-1");
        assertNull(HubService.hub_xdata_transfer(hub, 0x4800, 0, 1, false, null));
        assertNull(HubService.hub_xdata_transfer(5, 0x4800, 0, 1, true, null));
    }

    @Test
    void failsEachRegisterRequestOnce() {
        int hub = Fixture.open("1-1");
        SimProbe.stallNext(0x04, 1);
        assertEquals(0, HubService.hub_xdata_read(hub, 0x3000, 0));
        assertEquals(3, HubService.getOrvUsbLastError(hub));
        SimProbe.stallNext(0x03, 1);
        HubService.hub_xdata_write(hub, 0x4800, 1);
        assertEquals(3, HubService.getOrvUsbLastError(hub));
        SimProbe.stallNext(0x04, 1);
        assertNull(HubService.hub_xdata_transfer(hub, 0x3000, 0, 2, true, null));
        assertEquals(0xFFFF, HubService.getOrvUsbLastError(hub));
        SimProbe.stallNext(0x03, 1);
        assertNull(HubService.hub_xdata_transfer(hub, 0x4800, 0, 1, false, new String[] {"1"}));
        assertEquals(0xFFFF, HubService.getOrvUsbLastError(hub));
    }

    @ParameterizedTest
    @CsvSource(delimiter = '|', value = {
        "                                      | 0x0424 | 7 | 2 | HUB_VID2=0x0424",
        "HUB_VID1=0x0424                       | 0x0424 | 3 | 3 | HUB_VID1=0x0424",
        "HUB_VID1=0x1111;HUB_VID4=0x0424       | 0x0424 | 4 | 4 | HUB_VID1=0x1111;HUB_VID4=0x0424",
        "HUB_VID1=0x1111;HUB_VID2=0x2222       | 0x0424 | 5 | 5 | HUB_VID1=0x1111;HUB_VID2=0x2222;HUB_VID5=0x0424",
        "HUB_VID1=0x1111;HUB_VID2=0x0424       | 0X0424 | 2 | 2 | HUB_VID1=0x1111;HUB_VID2=0X0424"})
    void keepsTheVendorList(String before, String vid, int n, int used, String after) throws Exception {
        if (before != null) {
            Files.writeString(INI, "[HUB_VID_LIST]\n" + before.replace(';', '\n') + "\n");
        }
        assertEquals(used, HubService.writeVIDIntoIni(vid, n));
        assertEquals("[HUB_VID_LIST]\n" + after.replace(';', '\n') + "\n", Files.readString(INI));
    }

    @Test
    void aVendorIdThatWouldBreakTheFileIsNotWritten() {
        assertEquals(3, HubService.writeVIDIntoIni("0x04\n[X]", 3));
        assertTrue(!Files.exists(INI));
        assertEquals(0, HubService.writeVIDIntoIni(null, 3));
    }

    @ParameterizedTest
    @CsvSource({"TRUE, true", "true, false", "FALSE, false", "'', false"})
    void readsTheUsbRetryKey(String value, boolean expected) throws Exception {
        assertEquals(false, HubService.readKeyfromINI());
        Files.writeString(INI, "[HUB_RESET_DELAY]\nAUTO_RETRY_USB=" + value + "\n");
        assertEquals(expected, HubService.readKeyfromINI());
    }

    @Test
    void readsTheStringLengthSettings() throws Exception {
        assertArrayEquals(new String[] {"EMPTY", "EMPTY", "EMPTY", "EMPTY", "EMPTY"},
                HubService.readStringfromINI());
        Files.writeString(INI, "[HUB_RESET_DELAY]\nPRIMARY_STRING_LENGTH=10\nNCM2_STRING_LENGTH=\n");
        assertArrayEquals(new String[] {"10", "EMPTY", "EMPTY", "EMPTY", ""},
                HubService.readStringfromINI());
    }

    @ParameterizedTest
    @ValueSource(ints = {2, 6, 258})
    void refusesFamiliesWithoutAHubList(int family) throws Exception {
        Files.writeString(INI, "[QH21XX_HUBS]\nHUB_VID_PID1=0x0424:0x2166\n");
        Fixture.hub("1-2");
        assertEquals(-1, HubService.gethubfamilyIndex(family));
        assertEquals(0, HubService.returnstatus());
    }

    @ParameterizedTest
    @CsvSource(delimiter = '|', value = {
        "1 | HUB_VID_PID1=0X0424:0X2166                          | 1-2 | 1",
        "0 | HUB_VID_PID1=0x0424:0x9999;HUB_VID_PID2=0x0424:0x2920 | 1-1 | 1",
        "1 | HUB_VID_PID1=0x0424:0x2166;HUB_VID_PID2=0x0424:0x2166 | 1-2 | 0",
        "5 | HUB_VID_PID2=0x0424:0x2729                          |     | 0",
        "4 | HUB_VID_PID1=0x0424:0x7777                          |     | 0"})
    void findsTheHubTheFamilysListNames(int family, String keys, String chain, int status)
            throws Exception {
        String section = new String[] {"QH920x_(3)687x_0x40_HUBS", "QH21XX_HUBS", "",
            "QH23xx_QH25xx_HUBS", "QH65xx_HUBS", "QH17xx_HUBS"}[family];
        Files.writeString(INI, "[" + section + "]\n" + keys.replace(';', '\n') + "\n");
        int expected = chain == null ? -1 : Fixture.hub(chain);
        Fixture.hub("1-1");
        assertEquals(expected, HubService.gethubfamilyIndex(family));
        assertEquals(status, HubService.returnstatus());
    }

    @Test
    void withoutASettingsFileNoHubIsNamed() {
        Fixture.hub("1-1");
        assertEquals(-1, HubService.gethubfamilyIndex(0));
        assertEquals(0, HubService.returnstatus());
    }
}
