package com.orvane.lumora2;

/** The hubs attached to the machine. */
public final class Hub {
    static {
        System.loadLibrary("QV2NativeLib");
    }

    private Hub() {}

    /** One JSON object text per hub found: Index, PortChain, VID, PID, DID. */
    public static native String[] get_usb_hubs();
}
