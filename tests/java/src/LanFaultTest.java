import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orvane.lumora2.LANService;
import java.util.Arrays;
import java.util.List;
import java.util.function.BooleanSupplier;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Each control request of a read, write, dump, erase or programming failing once, as a failed
 * call and as a driver status: the export gives its failure result and the adapter its family's
 * code, never success. Steps whose outcome the operation does not depend on are passed over: the
 * bridge's unconfirmed closing reset, the write disable that only tidies up after an erase, and
 * an erase's restoring of the byte its size probe marked (the erase clears it anyway).
 */
class LanFaultTest {
    private static final int BUSY = 4;

    @BeforeAll
    static void images() throws Exception {
        Lan.write("p.bin", Lan.qe1677Image(0xA5, 0x01));
    }

    @AfterEach
    void tidy() {
        SimProbe.clearFaults();
        LANService.closeAll_lan_devices();
        LANService.closeAll_pcie_devices();
    }

    /** A failing read gives zeros. */
    private static boolean zeros(long[] values) {
        return values != null && Arrays.stream(values).allMatch(x -> x == 0);
    }

    private static boolean zeros(int[] values) {
        return values != null && Arrays.stream(values).allMatch(x -> x == 0);
    }

    private record Operation(String name, boolean pcie, int adapter, BooleanSupplier run) {
        @Override
        public String toString() {
            return name;
        }
    }

    static Stream<Arguments> operations() {
        return Stream.of(
                new Operation("register read", true, Lan.P0,
                        () -> !zeros(LANService.LAN_reg_read(Lan.P0, 0, 2))),
                new Operation("bridge register read", false, Lan.U0,
                        () -> !zeros(LANService.LAN_reg_read(Lan.U0, 0, 2))),
                new Operation("register write", true, Lan.P0,
                        () -> LANService.LAN_reg_write(Lan.P0, 0x200, 2, new int[] {1, 2})),
                new Operation("configuration read", true, Lan.P0,
                        () -> !zeros(LANService.LAN_reg_pcie_read(Lan.P0, 0, 2))),
                new Operation("configuration write", true, Lan.P0,
                        () -> LANService.LAN_reg_pcie_write(Lan.P0, 0x2C, 1, new int[] {0x0A011055})),
                new Operation("PHY read", true, Lan.P0,
                        () -> !zeros(LANService.LAN_phy_read(Lan.P0, 2, 2))),
                new Operation("PHY write", false, Lan.U0,
                        () -> LANService.LAN_phy_write(Lan.U0, 7, 1, new short[] {0x2001})),
                new Operation("EEPROM dump", true, Lan.P0,
                        () -> LANService.dump_LAN_memory(Lan.P0, false, 0, "d.bin")),
                new Operation("OTP dump", false, Lan.U1,
                        () -> LANService.dump_LAN_memory(Lan.U1, true, 0, "o.bin")),
                new Operation("erase", false, Lan.U2, () -> LANService.LanEraseEeprom(Lan.U2) == 1),
                new Operation("programming", true, Lan.P0,
                        () -> LANService.program_file_LAN(Lan.P0, 1, "p.bin", null)),
                new Operation("bridge programming", false, Lan.U0,
                        () -> LANService.program_file_LAN_withSerial(Lan.U0, 1, "qe1377.ini", "SN5", null)))
                .map(Arguments::of);
    }

    /** Discovered, its chip read and the EEPROM chosen, as a host does before it works. */
    private static void prepare(Operation op) {
        if (op.pcie()) Lan.pcie(); else Lan.usb();
        LANService.get_sku(op.adapter());
        LANService.User_Lan_Memory_Selection(op.adapter(), 1);
        Lan.requests();
    }

    private static boolean outcomeIndependent(Operation op, List<String> clean, int k) {
        String[] request = clean.get(k).split(" ");
        boolean unconfirmedReset = !op.pcie() && (request[0].equals("8") || request[0].equals("9"))
                && request[2].equals("00000010");
        boolean disableAfterErase = k > 0 && request[0].equals("5") && request[2].equals("10000000")
                && clean.get(k - 1).endsWith(" 60000000");
        boolean restoreBeforeErase = op.name().equals("erase") && request[0].equals("2")
                && clean.subList(0, k).contains(clean.get(k));
        return unconfirmedReset || disableAfterErase || restoreBeforeErase;
    }

    @ParameterizedTest
    @MethodSource("operations")
    void everyRequestFailingOnceFailsTheExport(Operation op) {
        prepare(op);
        assertTrue(op.run().getAsBoolean());
        List<String> clean = Lan.requests();
        assertFalse(clean.isEmpty());
        for (boolean status : new boolean[] {false, true}) {
            for (int k = 0; k < clean.size(); k++) {
                String what = (status ? "driver status at " : "call failed at ") + k + ": " + clean.get(k);
                prepare(op);
                if (status) SimProbe.answerControlStatus(k, BUSY); else SimProbe.failControlRequest(k);
                boolean result = op.run().getAsBoolean();
                long code = LANService.getOrvLANLastError(op.adapter());
                SimProbe.clearFaults();
                if (outcomeIndependent(op, clean, k)) continue;
                assertFalse(result, what);
                assertNotEquals(0, code, what);
            }
        }
    }
}
