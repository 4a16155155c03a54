import com.orvane.lumora2.LANService;

/**
 * The ping test's own Java program (LanPingTest runs it in a virtual machine of its own, whose
 * standard output it reads): finds the adapters of a family and pings from adapter 0, then says
 * "RESULT <passed> <last error, hexadecimal> <source address or null>".
 *
 *   LanPingChild pcie|usb ADDRESS|- ping|loopback [thread]
 *
 * With "thread" the finding runs on the main thread, the reads and the ping on a second one. A
 * link comes up 2 s after its adapter powers on: the machine's clock is moved on 3 s first.
 */
public final class LanPingChild {
    private LanPingChild() {}

    public static void main(String[] args) throws Exception {
        boolean usb = args[0].equals("usb");
        String address = args[1].equals("-") ? null : args[1];
        boolean loopback = args[2].equals("loopback");
        boolean thread = args.length > 3 && args[3].equals("thread");
        String[] found = usb ? LANService.get_qe1377_devices() : LANService.get_qe1677_devices();
        SimProbe.sleep(3000);
        StringBuilder result = new StringBuilder();
        Runnable work = () -> {
            String memory = LANService.get_lan_memory(0);
            long[] id = LANService.LAN_reg_read(0, 0, 1);
            boolean passed = LANService.OrvLANPing(0, address, loopback);
            result.append("RESULT ").append(passed).append(' ')
                    .append(Long.toHexString(LANService.getOrvLANLastError(0))).append(' ')
                    .append(LANService.DisplaySrcIP(0)).append(' ').append(found.length).append(' ')
                    .append(memory).append(' ').append(id == null ? "null" : Long.toHexString(id[0]));
        };
        if (thread) {
            Thread other = new Thread(work);
            other.start();
            other.join();
        } else {
            work.run();
        }
        System.out.println(result);
    }
}
