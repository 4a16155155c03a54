import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orvane.lumora2.HubService;
import java.util.Arrays;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/**
 * A Java host calls the library from any of its threads, one call at a time: calls from two
 * threads in turn run as from one.
 */
class ThreadTest {
    private static void onAnotherThread(Runnable calls) throws InterruptedException {
        Thread thread = new Thread(calls);
        thread.start();
        thread.join();
    }

    @Test
    @Timeout(60)
    void callsFromTwoThreadsInTurnRunAsFromOne() throws Exception {
        int hub = Fixture.open("1-1");
        assertTrue(HubService.setUARTBaudRate(hub, 115200));
        AtomicReference<int[]> received = new AtomicReference<>();
        onAnotherThread(() -> {
            HubService.UARTWriteData(hub, 3, "abc".getBytes());
            received.set(HubService.UARTReadData(hub, 100, 3));
        });
        assertArrayEquals(new int[] {'a', 'b', 'c', 0}, Arrays.copyOf(received.get(), 4));
        assertEquals(0, HubService.getOrvUsbLastError(hub));

        // A receive that waits for its watchdog, on the second thread.
        onAnotherThread(() -> received.set(HubService.UARTReadData(hub, 50, 2)));
        assertArrayEquals(new int[512], received.get());
        assertEquals(0x400B, HubService.getOrvUsbLastError(hub));
        assertEquals("1-1", HubService.getPortChain(hub));
    }
}
