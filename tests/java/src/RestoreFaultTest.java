import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orvane.lumora2.HubService;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * The factory restore fails when one of its requests fails. An OTP access of the hub layer that
 * is not followed by a reset leaves a QH21XX's memory window on bank 3, where the SKU detection
 * of its next open reads no SKU: these cases have a machine of their own.
 */
class RestoreFaultTest {
    private static int programmed() {
        int hub = Fixture.open("1-2");
        assertTrue(HubService.set_widgets_values(hub, List.of("did"), List.of("0x0205")));
        HubService.OrvUsbCloseAllHubs();
        SimProbe.sleep(2000);
        return Fixture.open("1-2");
    }

    @Test
    void failsWhenAnOtpReadOrWriteFails() {
        int hub = programmed();
        SimProbe.stallNext(0x01, 1);
        assertFalse(HubService.restore_factory_default(hub, "QH2166"));
        assertNotEquals(0, HubService.getOrvUsbLastError(hub));
        SimProbe.clearFaults();
        SimProbe.stallNext(0x00, 1);
        assertFalse(HubService.restore_factory_default(hub, "QH2166"));
        assertNotEquals(0, HubService.getOrvUsbLastError(hub));
    }
}
