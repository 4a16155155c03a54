package com.orvane.lumora2;

import java.util.HashMap;
import java.util.List;

/** The maker's Ethernet adapters, named by their index in the adapter table. */
public final class LANService {
    static {
        System.loadLibrary("QV2NativeLib");
    }

    private LANService() {}

    public static native String[] get_qe1377_devices();
    public static native String[] get_qe1677_devices();
    public static native String[] getSKUList(int unused);
    public static native String set_selected_device(int unused);
    public static native String get_lan_memory(int adapter);
    public static native String get_sku(int adapter);
    public static native void LocalServices(int unused);
    public static native void close_lan_device(int adapter);
    public static native void closeAll_lan_devices();
    public static native void closeAll_pcie_devices();
    public static native boolean restore_factory_default(int adapter);
    public static native int LanEraseEeprom(int adapter);
    public static native long getOrvLANLastError(int adapter);
    public static native boolean LAN_BOOT_MEMORY(int adapter);
    public static native boolean program_file_LAN(int adapter, int access, String file, byte[] mac);
    public static native boolean program_file_LAN_withSerial(int adapter, int access, String file,
            String serial, byte[] mac);
    public static native long[] LAN_reg_read(int adapter, int address, int count);
    public static native boolean LAN_reg_write(int adapter, int address, int count, int[] values);
    public static native long[] LAN_reg_pcie_read(int adapter, int address, int count);
    public static native boolean LAN_reg_pcie_write(int adapter, int address, int count, int[] values);
    public static native int[] LAN_phy_read(int adapter, int address, int count);
    public static native boolean LAN_phy_write(int adapter, int address, int count, short[] values);
    public static native boolean dump_LAN_memory(int adapter, boolean otp, int size, String path);
    public static native int GetEepromSize(int adapter);
    public static native boolean User_Lan_Memory_Selection(int adapter, int memory);
    public static native boolean set_widgets_values(int adapter, List<String> names, List<String> values);
    public static native boolean previewLAN_set_widgets_values(int adapter, List<String> names,
            List<String> values);
    public static native HashMap<String, String> getLAN_widgets_values(int adapter, boolean offline,
            String sku, String file);
    public static native boolean offline_set_widgets_values(String sku, int memory, List<String> names,
            List<String> values, String file);
    public static native boolean OrvLANPing(int adapter, String address, boolean loopback);
    public static native String DisplaySrcIP(int adapter);
}
