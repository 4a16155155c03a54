import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;

import com.orvane.lumora2.LANService;
import org.junit.jupiter.api.Test;

/** Without administrator rights neither family's control device opens. */
class LanUserTest {
    @Test
    void discoveryFindsNothingAndSaysWhy() {
        assertEquals(0, LANService.get_qe1377_devices().length);
        assertEquals(0x6000, LANService.getOrvLANLastError(0));
        assertEquals(0, LANService.get_qe1677_devices().length);
        assertEquals(5, LANService.getOrvLANLastError(0));
        assertNull(LANService.get_lan_memory(0));
    }
}
