/**
 * The tests' window on the simulated machine the library runs on (the same machine: the probe
 * is a native library of the tests in the same process): the USB transfers it saw and transfers
 * made to fail.
 */
final class SimProbe {
    static {
        System.loadLibrary("KeltraSimProbe");
    }

    private SimProbe() {}

    /**
     * The control transfers since the last clear, one text each: port chain, bmRequestType,
     * bRequest, wValue, wIndex (hexadecimal) and the data bytes sent, e.g.
     * "1-1-5 41 40 0000 0000 01 00 00 F0 00 00".
     */
    static native String[] transfers();

    static native void clearTransfers();

    /** Makes the next `count` control transfers with this bRequest stall. */
    static native void stallNext(int bRequest, int count);

    static native void clearFaults();

    /** The hub's UART bridging since its boot: 1 on, 0 off, -1 never set. */
    static native int uartBridging(String hub);

    /** The hub's charging port mode since its boot; -1 never set. */
    static native int dcpMode(String hub);

    /**
     * The host waits: the machine's virtual clock moves on by `ms` (a Java sleep would pass real
     * time only, while a hub's reset takes machine time).
     */
    static native void sleep(int ms);
}
