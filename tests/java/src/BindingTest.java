import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orvane.lumora2.Hub;
import com.orvane.lumora2.HubService;
import com.orvane.lumora2.LANService;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * Every native method is bound to an export and survives zero and null arguments: no exception,
 * no crash, no complaint of -Xcheck:jni. The JVM binds on first call, so calling each method once
 * is what proves its export is there under the right name and signature.
 */
class BindingTest {
    private static List<Method> natives(Class<?> type) {
        List<Method> found = new ArrayList<>();
        for (Method method : type.getDeclaredMethods()) {
            if (Modifier.isNative(method.getModifiers())) found.add(method);
        }
        return found;
    }

    private static Object zero(Class<?> type) {
        if (type == int.class) return 0;
        if (type == long.class) return 0L;
        if (type == boolean.class) return false;
        if (type == byte.class) return (byte) 0;
        if (type == short.class) return (short) 0;
        return null;
    }

    private static void callAll(Class<?> type) throws Exception {
        for (Method method : natives(type)) {
            Object[] arguments = new Object[method.getParameterCount()];
            Class<?>[] types = method.getParameterTypes();
            for (int i = 0; i < arguments.length; ++i) arguments[i] = zero(types[i]);
            method.invoke(null, arguments);
        }
    }

    @Test
    void declaresTheExportsOfEachClass() {
        assertEquals(1, natives(Hub.class).size());
        assertEquals(61, natives(HubService.class).size());
        assertEquals(31, natives(LANService.class).size());
        for (Class<?> type : List.of(Hub.class, HubService.class, LANService.class)) {
            for (Method method : natives(type)) {
                assertTrue(Modifier.isStatic(method.getModifiers()), method.getName());
            }
        }
    }

    @Test
    void everyMethodTakesZeroAndNullArgumentsBeforeAnyHubIsKnown() throws Exception {
        callAll(Hub.class);
        callAll(HubService.class);
        callAll(LANService.class);
    }

    @Test
    void everyMethodTakesZeroAndNullArgumentsWithHubZeroOpen() throws Exception {
        Hub.get_usb_hubs();
        HubService.set_selected_device(0);
        callAll(HubService.class);
        callAll(LANService.class);
    }

    /** This machine has no Ethernet adapter, and so no control device of either family. */
    @Test
    void withoutEthernetAdaptersNothingIsFound() {
        assertEquals(null, LANService.getSKUList(0));
        assertEquals(null, LANService.set_selected_device(0));
        assertEquals(0, LANService.get_qe1377_devices().length);
        assertEquals(1, LANService.getOrvLANLastError(0));
        assertEquals(0, LANService.get_qe1677_devices().length);
        assertEquals(2, LANService.getOrvLANLastError(0));
        assertEquals(0, LANService.LanEraseEeprom(0));
        assertEquals(null, LANService.get_lan_memory(0));
    }
}
