import com.orvane.lumora2.Hub;
import com.orvane.lumora2.HubService;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/** What the test classes share: finding and opening the machine's hubs, and reading the log. */
final class Fixture {
    static final Path LOG = Path.of("KeltraConnect.log");

    private Fixture() {}

    /** The index of the hub at the port chain after a fresh listing; -1 when none. */
    static int hub(String portChain) {
        Hub.get_usb_hubs();
        return HubService.getIndex(portChain);
    }

    /** The hub at the port chain, listed and opened. */
    static int open(String portChain) {
        int hub = hub(portChain);
        if (HubService.set_selected_device(hub).isEmpty()) {
            String log;
            try {
                startLog();
                HubService.set_selected_device(hub);
                log = String.join("\n", logLines());
                HubService.EnableLogging(0);
            } catch (IOException e) {
                log = e.toString();
            }
            throw new AssertionError("hub at " + portChain + " did not open:\n" + log);
        }
        return hub;
    }

    /** Starts an empty log at level 2. */
    static void startLog() throws IOException {
        HubService.EnableLogging(0);
        Files.deleteIfExists(LOG);
        HubService.EnableLogging(2);
    }

    /** The log's lines without their time stamps ("2026-01-02 03:04:05 - "). */
    static List<String> logLines() throws IOException {
        List<String> lines = new ArrayList<>();
        if (!Files.exists(LOG)) return lines;
        for (String line : Files.readAllLines(LOG, java.nio.charset.StandardCharsets.ISO_8859_1)) {
            lines.add(line.matches("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d - .*")
                    ? line.substring(22) : line);
        }
        return lines;
    }
}
