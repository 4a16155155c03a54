import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orvane.lumora2.LANService;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/**
 * The ping and the external loopback test of a PCIe adapter, each in a virtual machine of its own
 * (LanPingChild), whose standard output holds the lines the library prints of the test's steps.
 */
class LanPingTest {
    private static int runs = 0;

    /** What one child run printed, and the words of its RESULT line. */
    private record Run(String output, String[] result) {
        boolean passed() {
            return Boolean.parseBoolean(result[1]);
        }

        String lastError() {
            return result[2];
        }

        String sourceAddress() {
            return result[3];
        }

        long count(String line) {
            return output.lines().filter(line::equals).count();
        }
    }

    private static String pathOf(Class<?> type) throws Exception {
        return Path.of(type.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
    }

    private static Run run(String machine, String... args) throws Exception {
        String java = Path.of(System.getProperty("java.home"), "bin", "java").toString();
        List<String> command = new ArrayList<>(List.of(java, "-Xcheck:jni",
                "-Djava.library.path=" + System.getProperty("java.library.path"), "-cp",
                pathOf(LanPingChild.class) + File.pathSeparator + pathOf(LANService.class),
                "LanPingChild"));
        command.addAll(List.of(args));
        Path state = Files.createDirectories(Path.of("ping-state-" + runs++));
        ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true);
        builder.environment().put("KELTRA_SIM_MACHINE", Path.of("ping", machine).toAbsolutePath().toString());
        builder.environment().put("KELTRA_SIM_STATE", state.toAbsolutePath().toString());
        Process child = builder.start();
        String output = new String(child.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(child.waitFor(120, TimeUnit.SECONDS), output);
        assertEquals(0, child.exitValue(), output);
        assertFalse(output.contains("WARNING in native method") || output.contains("WARNING: JNI local refs")
                || output.contains("FATAL ERROR"), output);
        String result = output.lines().filter(l -> l.startsWith("RESULT ")).findFirst().orElse("");
        assertFalse(result.isEmpty(), output);
        return new Run(output, result.split(" "));
    }

    @Test
    void aPingToTheWiresHostPasses() throws Exception {
        Run run = run("host.ini", "pcie", "192.0.2.1", "ping");
        assertTrue(run.passed(), run.output());
        assertEquals("0", run.lastError());
        assertEquals("192.0.2.10", run.sourceAddress());
        // The interfaces examined up to the adapter's own (the bridge's first: it started first).
        String text = run.output();
        assertTrue(text.contains(": \n\nIfIndex (IPv4 interface): 2\n\n"), text);
        assertTrue(text.contains(": \tDescription: QE1607 PCI Express Gigabit Ethernet Controller\n\n"), text);
        assertTrue(text.contains(": \tDescription: USB 3.0 Gigabit Ethernet Adapter\n\n"), text);
        assertTrue(text.contains(": \tFriendly name: Ethernet 2\n\n"), text);
        assertTrue(text.contains(":   Unicast Address#1\n\n:     Family=IPv4, Addr=192.0.2.10\n\n"), text);
        assertTrue(text.contains("Pinged 192.0.2.1 successfully."), text);
    }

    @Test
    void aLoopbackPlugPasses() throws Exception {
        Run run = run("loopback.ini", "pcie", "-", "loopback");
        assertTrue(run.passed(), run.output());
        long tests = run.count(": IpArp: added (192.0.2.22, 00-aa-bb-cc-dd-ee), dwStatus = 0.");
        assertTrue(tests >= 1, run.output());
        assertEquals(2 * tests, run.count(": CPing::loopbackTest, Decode LoopBack response, bSuccess= 1, j=52"),
                run.output());
        assertEquals(tests, run.count(": WSAIotcl is OK!"));
    }

    @Test
    void withoutThePlugTheTestTimesOut() throws Exception {
        Run run = run("unplugged.ini", "pcie", "-", "loopback");
        assertFalse(run.passed(), run.output());
        assertEquals("7000", run.lastError());
        assertEquals("192.0.2.10", run.sourceAddress());
        assertTrue(run.count(": IpArp: added (192.0.2.22, 00-aa-bb-cc-dd-ee), dwStatus = 0.") >= 1, run.output());
        assertTrue(run.output().contains(": \tDescription: QE1607 PCI Express Gigabit Ethernet Controller\n\n"
                + ": \tFriendly name: Ethernet\n\n:   Unicast Address#1\n\n:     Family=IPv4, Addr=192.0.2.10\n\n"),
                run.output());
        assertTrue(run.count(": CPing::loopbackTest, A timeout occured while waiting for recv") >= 1, run.output());
    }

    @Test
    void noAddressOrNoLinkFails() throws Exception {
        Run noAddress = run("no-address.ini", "pcie", "192.0.2.1", "ping");
        assertFalse(noAddress.passed(), noAddress.output());
        assertEquals("7000", noAddress.lastError());
        assertEquals("null", noAddress.sourceAddress());
        Run noLink = run("no-link.ini", "pcie", "192.0.2.1", "ping");
        assertFalse(noLink.passed(), noLink.output());
        assertEquals("7000", noLink.lastError());
    }

    @Test
    void aBridgeHasNoPing() throws Exception {
        Run run = run("host.ini", "usb", "192.0.2.1", "ping");
        assertFalse(run.passed(), run.output());
        assertEquals("null", run.sourceAddress());
        assertFalse(run.output().contains("IfIndex"), run.output());
    }

    @Test
    void findingOnOneThreadPingingOnAnother() throws Exception {
        Run run = run("host.ini", "pcie", "192.0.2.1", "ping", "thread");
        assertTrue(run.passed(), run.output());
        assertEquals("0", run.lastError());
        assertEquals("192.0.2.10", run.sourceAddress());
        assertEquals("1", run.result()[4]);        // adapters found
        assertEquals("EEPROM", run.result()[5]);
        assertEquals("16070010", run.result()[6]);  // chip and revision
    }
}
