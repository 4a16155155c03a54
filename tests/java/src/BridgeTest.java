import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orvane.lumora2.HubService;
import java.util.Arrays;
import java.util.Collections;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** GPIO, I2C, SPI and UART through the hubs, and the charging port mode. */
class BridgeTest {
    @AfterEach
    void tidy() {
        SimProbe.clearFaults();
        HubService.OrvUsbCloseAllHubs();
    }

    private static String[] requests(String request) {
        return Arrays.stream(SimProbe.transfers()).filter(t -> t.contains(request)).toArray(String[]::new);
    }

    private static String[] texts(int count, String text) {
        return Collections.nCopies(count, text).toArray(new String[0]);
    }

    // The setting the UART request carries: 1, layout, clock doubling, 8-bit reload, 10-bit
    // reload (low byte first).
    @ParameterizedTest
    @CsvSource({"9600, 01 00 00 F0 00 00", "115200, 01 01 00 00 F8 03", "921600, 01 01 00 00 FF 03"})
    void settlesOnTheFirstBaudSettingWithin2Percent(int baud, String setting) {
        int hub = Fixture.open("1-1");
        SimProbe.clearTransfers();
        assertTrue(HubService.setUARTBaudRate(hub, baud));
        assertArrayEquals(new String[] {"1-1-5 41 40 0000 0000 " + setting}, requests(" 41 40 "));
        assertEquals(0, HubService.getOrvUsbLastError(hub));
    }

    @ParameterizedTest
    @CsvSource({"300", "0", "33554432", "-1"})
    void findsNoSettingForSomeRates(int baud) {
        int hub = Fixture.open("1-1");
        SimProbe.clearTransfers();
        assertFalse(HubService.setUARTBaudRate(hub, baud));
        assertEquals(0x4000, HubService.getOrvUsbLastError(hub));
        assertEquals(0, requests(" 41 40 ").length);
    }

    @Test
    void aHubRefusingEverySettingLeaves0x4001() {
        int hub = Fixture.open("1-1");
        SimProbe.stallNext(0x40, 4);
        assertFalse(HubService.setUARTBaudRate(hub, 9600));
        assertEquals(0x4001, HubService.getOrvUsbLastError(hub));
    }

    @Test
    void switchesUartBridgingOnTheChipsWithAUart() {
        int hub = Fixture.open("1-1");
        assertTrue(HubService.EnableUART(hub, true));
        assertEquals(1, SimProbe.uartBridging("qh9207"));
        assertTrue(HubService.EnableUART(hub, false));
        assertEquals(0, SimProbe.uartBridging("qh9207"));
        SimProbe.stallNext(0x2A, 1);
        assertFalse(HubService.EnableUART(hub, true));
        assertEquals(4, HubService.getOrvUsbLastError(hub));
    }

    @Test
    void aHubWithoutUartSendsNothing() {
        int hub = Fixture.open("1-3");
        SimProbe.clearTransfers();
        assertFalse(HubService.EnableUART(hub, true));
        assertFalse(HubService.UARTWriteData(hub, 1, new byte[] {1}));
        int[] zeros = new int[512];
        assertArrayEquals(zeros, HubService.UARTReadData(hub, 10, 1));
        assertEquals(0, HubService.getOrvUsbLastError(hub));
        assertEquals(0, SimProbe.transfers().length);
    }

    @Test
    void theLoopedUartReturnsWhatWasSent() {
        int hub = Fixture.open("1-1");
        assertTrue(HubService.setUARTBaudRate(hub, 115200));
        assertTrue(HubService.UARTWriteData(hub, 5, "hello!".getBytes()));
        SimProbe.sleep(10);
        int[] expected = new int[512];
        expected[0] = 'h';
        expected[1] = 'e';
        expected[2] = 'l';
        expected[3] = 'l';
        expected[4] = 'o';
        assertArrayEquals(expected, HubService.UARTReadData(hub, 100, 5));
    }

    @Test
    void aUartReceiveWithoutDataEndsAtItsTimeOut() {
        int hub = Fixture.open("1-1");
        assertArrayEquals(new int[512], HubService.UARTReadData(hub, 50, 4));
        assertEquals(0x400B, HubService.getOrvUsbLastError(hub));
    }

    @ParameterizedTest
    @CsvSource({"512, 0, 2", "-1, 0, 2", "513, 600, 2", "6, 5, 18"})
    void refusesUartCountsBeyondItsBuffersOrTheData(int count, int given, int error) {
        int hub = Fixture.open("1-1");
        SimProbe.clearTransfers();
        if (given == 0) {
            assertArrayEquals(new int[512], HubService.UARTReadData(hub, 10, count));
        } else {
            assertFalse(HubService.UARTWriteData(hub, count, new byte[given]));
        }
        assertEquals(error, HubService.getOrvUsbLastError(hub));
        assertEquals(0, requests(" 41 4").length + requests(" C1 42 ").length);
    }

    @ParameterizedTest
    @CsvSource({"0x41, 0x4003", "0x42, 0x4005"})
    void aFailedUartRequestFailsTheCall(int request, int error) {
        int hub = Fixture.open("1-1");
        SimProbe.stallNext(request, 1);
        if (request == 0x41) {
            assertFalse(HubService.UARTWriteData(hub, 1, new byte[] {1}));
        } else {
            assertArrayEquals(new int[512], HubService.UARTReadData(hub, 10, 1));
        }
        assertNotEquals(0, HubService.getOrvUsbLastError(hub));
    }

    private static int eeprom() {
        int hub = Fixture.open("1-1");
        assertTrue(HubService.I2CSetConfig(hub, 0, 1));
        return hub;
    }

    @Test
    void readsAndWritesTheEepromOnTheI2cBus() {
        int hub = eeprom();
        assertTrue(HubService.I2CWriteData(hub, 4, new byte[] {0x00, 0x0A, (byte) 0xFF, 0x00}, 0x50));
        SimProbe.sleep(10);  // the write cycle
        assertTrue(HubService.I2CWriteData(hub, 1, new byte[] {0x00, 0x55}, 0x50));
        assertArrayEquals(new String[] {" a", "ff", " 0"}, HubService.I2CReadData(hub, 3, 0x50));
    }

    @Test
    void transfersI2cBytesOneCharacterEach() {
        int hub = eeprom();
        assertTrue(HubService.I2CWriteData(hub, 6,
                new byte[] {0x10, 0x41, 0x42, 0x00, 0x43, (byte) 0xE9}, 0x50));
        SimProbe.sleep(10);
        assertNull(HubService.I2CTransferData(hub, false, new String[] {"x", "\u0010"}, 1, 0x50, true, false, false));
        assertEquals("AB", HubService.I2CTransferData(hub, true, null, 4, 0x50, true, true, true));
        assertNull(HubService.I2CTransferData(hub, false, new String[] {"\u0014"}, 1, 0x50, true, false, false));
        assertEquals("\u00e9", HubService.I2CTransferData(hub, true, null, 1, 0x50, true, true, true));
        // No slave at 0x51: the hub stalls.
        assertEquals("", HubService.I2CTransferData(hub, true, null, 1, 0x51, true, true, true));
        assertEquals(0x2002, HubService.getOrvUsbLastError(hub));
        assertArrayEquals(new String[] {"", ""}, HubService.I2CReadData(hub, 2, 0x51));
    }

    @ParameterizedTest
    @CsvSource({"513, 600, 2", "-1, 1, 2", "4, 3, 18"})
    void refusesI2cCountsBeyondTheBufferOrTheData(int count, int given, int error) {
        int hub = eeprom();
        SimProbe.clearTransfers();
        assertFalse(HubService.I2CWriteData(hub, count, new byte[given], 0x50));
        assertEquals(error, HubService.getOrvUsbLastError(hub));
        if (error == 2) {
            assertNull(HubService.I2CReadData(hub, count, 0x50));
            assertNull(HubService.I2CTransferData(hub, true, null, count, 0x50, true, true, true));
        }
        assertEquals(0, SimProbe.transfers().length);
        assertFalse(HubService.I2CWriteData(hub, 1, null, 0x50));
    }

    @Test
    void aFailedI2cWriteFailsTheCall() {
        int hub = eeprom();
        SimProbe.stallNext(0x71, 1);
        assertFalse(HubService.I2CWriteData(hub, 1, new byte[] {0}, 0x50));
        assertEquals(0x2002, HubService.getOrvUsbLastError(hub));
    }

    @Test
    void drivesAndReadsPins() {
        int hub = Fixture.open("1-1");
        assertTrue(HubService.GPIOConfig(hub, 5));
        assertTrue(HubService.GPIOSet(hub, 5, false));
        // Reading makes the pin an input: the board's levels.
        assertTrue(HubService.GPIOGet(hub, 5));
        assertFalse(HubService.GPIOGet(hub, 6));
        assertFalse(HubService.GPIOConfig(hub, 200));
        assertEquals(0x5000, HubService.getOrvUsbLastError(hub));
        HubService.close_device(hub);
        assertFalse(HubService.GPIOConfig(hub, 5));
        assertEquals(3, HubService.getOrvUsbLastError(hub));
        assertFalse(HubService.GPIOGet(hub, 5));
        assertFalse(HubService.GPIOGet(-1, 5));
    }

    @Test
    void writesSpiFlashSectorsItTouchesOnly() {
        int hub = Fixture.open("1-2");
        assertArrayEquals(texts(4, "ff"), HubService.SPIReadData(hub, 0x1000, 4));
        assertTrue(HubService.SPIWriteData(hub, 0x2000, new String[] {"11"}, 1));
        assertTrue(HubService.SPIWriteData(hub, 0x1000, new String[] {"22"}, 1));
        assertTrue(HubService.SPIWriteData(hub, 0x1004, texts(16, "a5"), 16));
        String[] read = HubService.SPIReadData(hub, 0x1000, 0x18);
        assertEquals("22", read[0]);
        assertArrayEquals(texts(3, "ff"), Arrays.copyOfRange(read, 1, 4));
        assertArrayEquals(texts(16, "a5"), Arrays.copyOfRange(read, 4, 20));
        assertArrayEquals(texts(4, "ff"), Arrays.copyOfRange(read, 20, 24));
        assertArrayEquals(new String[] {"11"}, HubService.SPIReadData(hub, 0x2000, 1));
    }

    @ParameterizedTest
    @CsvSource({"0x11FFF, 2, 18, true", "0, 65537, 18, false", "0, -1, 18, false", "0, 0, 18, true"})
    void refusesSpiReadsOutsideTheImage(String start, int count, int error, boolean array) {
        int hub = Fixture.open("1-2");
        String[] read = HubService.SPIReadData(hub, Integer.decode(start), count);
        if (array) {
            assertArrayEquals(texts(count, ""), read);
        } else {
            assertNull(read);
        }
        assertEquals(error, HubService.getOrvUsbLastError(hub));
    }

    @Test
    void refusesSpiWritesBeyondTheData() {
        int hub = Fixture.open("1-2");
        SimProbe.clearTransfers();
        assertFalse(HubService.SPIWriteData(hub, 0, texts(16, "a5"), 17));
        assertEquals(18, HubService.getOrvUsbLastError(hub));
        assertFalse(HubService.SPITransferDataSend(hub, false, new String[] {"9F"}, 2, 4));
        assertEquals(18, HubService.getOrvUsbLastError(hub));
        assertNull(HubService.SPITransferDataReceive(hub, false, 0, 1, 4));
        assertNull(HubService.SPITransferDataReceive(hub, true, 0, 1, 513));
        assertEquals(0, SimProbe.transfers().length);
    }

    @Test
    void passesSpiCommandsThrough() {
        int hub = Fixture.open("1-2");
        assertTrue(HubService.SPISetConfig(hub, true));
        assertTrue(HubService.SPITransferDataSend(hub, false, new String[] {"9F"}, 1, 4));
        // The QH21XX's part answers its JEDEC ID behind the command byte.
        assertArrayEquals(new String[] {"ff", "bf", "25", "8c"},
                HubService.SPITransferDataReceive(hub, true, 0, 1, 4));
        assertTrue(HubService.SPISetConfig(hub, false));
        SimProbe.stallNext(0x60, 1);
        assertFalse(HubService.SPISetConfig(hub, true));
        SimProbe.stallNext(0x61, 1);
        assertTrue(HubService.SPISetConfig(hub, true));
        assertFalse(HubService.SPITransferDataSend(hub, false, new String[] {"9F"}, 1, 4));
        HubService.SPISetConfig(hub, false);
    }

    @Test
    void setsTheChargingPortModeOfQh65xxAndQh17xx() {
        int hub = Fixture.open("1-4");
        assertTrue(HubService.UsbSetDCPMode(hub, 2));
        assertEquals(2, SimProbe.dcpMode("qh65xx"));
        SimProbe.stallNext(0x91, 1);
        assertFalse(HubService.UsbSetDCPMode(hub, 3));
        assertEquals(2, SimProbe.dcpMode("qh65xx"));
        int qh9207 = Fixture.open("1-1");
        SimProbe.clearTransfers();
        assertFalse(HubService.UsbSetDCPMode(qh9207, 2));
        assertEquals(0, SimProbe.transfers().length);
    }
}
