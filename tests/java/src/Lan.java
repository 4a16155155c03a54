import com.orvane.lumora2.LANService;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;

/**
 * What the Ethernet test classes share: the adapters of lan.ini by their place in a fresh
 * discovery, images to program, and the control requests the drivers saw.
 */
final class Lan {
    // The USB adapters in discovery order, and the PCIe ones.
    static final int U0 = 0, U1 = 1, U2 = 2, U3 = 3;
    static final int P0 = 0, P1 = 1, P2 = 2, P3 = 3;

    private Lan() {}

    static List<String> usb() {
        return Arrays.asList(LANService.get_qe1377_devices());
    }

    static List<String> pcie() {
        return Arrays.asList(LANService.get_qe1677_devices());
    }

    /** The control requests since the last call ("command slot argument"). */
    static List<String> requests() {
        List<String> sent = Arrays.asList(SimProbe.controlRequests());
        SimProbe.clearControlRequests();
        return sent;
    }

    /** A QE1677 image of 512 bytes: the signature, MAC 00-80-0F-11-22-`last`, LEDs on. */
    static byte[] qe1677Image(int signature, int last) {
        byte[] image = new byte[512];
        byte[] head = {(byte) signature, 0x00, (byte) 0x80, 0x0F, 0x11, 0x22, (byte) last};
        System.arraycopy(head, 0, image, 0, head.length);
        return image;
    }

    /** The QE1377 image of the fixture qe1377.ini (MAC 02-1A-2B-3C-4D-5E, serial SN123). */
    static byte[] qe1377Image() throws IOException {
        String[] hex = Files.readString(Path.of("qe1377.image.hex")).trim().split("\\s+");
        byte[] image = new byte[hex.length];
        for (int i = 0; i < hex.length; i++) image[i] = (byte) Integer.parseInt(hex[i], 16);
        return image;
    }

    static Path write(String name, byte[] bytes) throws IOException {
        Path path = Path.of(name);
        if (path.getParent() != null) Files.createDirectories(path.getParent());
        return Files.write(path, bytes);
    }

    static int unsigned(byte b) {
        return b & 0xFF;
    }
}
