/**
 * The tests' window on the simulated machine the library runs on (the same machine: the probe
 * is a native library of the tests in the same process): the USB transfers it saw and transfers
 * made to fail, the Ethernet drivers' control requests and the adapters' memories.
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

    /** Ends every fault arranged here: stalls and control requests. */
    static native void clearFaults();

    /**
     * The Ethernet control requests since the last clear, one text each: command, adapter slot
     * and the argument word (hexadecimal), e.g. "8 0 00000000".
     */
    static native String[] controlRequests();

    static native void clearControlRequests();

    /** The control request after `skip` others fails as a call (system error 31). */
    static native void failControlRequest(int skip);

    /** The control request after `skip` others is answered with this driver status. */
    static native void answerControlStatus(int skip, int status);

    /** An Ethernet adapter's memories by its section name (empty when it has none). */
    static native byte[] eeprom(String adapter);

    static native byte[] otp(String adapter);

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
