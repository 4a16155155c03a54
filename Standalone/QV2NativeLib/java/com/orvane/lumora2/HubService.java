package com.orvane.lumora2;

import java.util.HashMap;
import java.util.List;

/**
 * Work on the hubs that {@link Hub#get_usb_hubs()} found. A hub is named by its index (the low
 * 8 bits of the int). Failures come back as false, 0, null or an empty text, with the reason in
 * {@link #getOrvUsbLastError(int)} and the log; no method throws.
 */
public final class HubService {
    static {
        System.loadLibrary("QV2NativeLib");
    }

    private HubService() {}

    // Listing, opening and closing
    public static native String set_selected_device(int hub);
    public static native String[] getSKUList(int hub);
    public static native String get_version();
    public static native void force_part_number(int partNumber);
    public static native void close_device(int hub);
    public static native void OrvUsbCloseAllHubs();
    public static native long getOrvUsbLastError(int hub);
    public static native boolean CheckHubClassFilter();
    public static native int CalculateChecksum(String file);
    public static native byte OrvUsbConfigMode(int hub);
    public static native void EnableLogging(int level);
    public static native String getPortChain(int hub);
    public static native int getIndex(String portChain);
    public static native String getSPIFlashID(int hub);

    // Configuration items
    public static native HashMap<String, String> get_widgets_values(int hub, boolean offline);
    public static native boolean set_widgets_values(int hub, List<String> names, List<String> values);
    public static native int preview_set_widgets_values(int hub, List<String> names, List<String> values);
    public static native boolean offline_OrvUsbOpen(int family, String sku);
    public static native boolean offline_set_widgets_values(int family, List<String> names,
            List<String> values, String file, boolean spiBoot);
    public static native void offline_OrvUsbClose();
    public static native boolean restore_factory_default(int hub, String sku);

    // Programming and hub features
    public static native boolean program_file(int hub, String file);
    public static native boolean program_file_MAC(int hub, String configFile, String serial1,
            String serial2, String mac1, String mac2, boolean programSerials);
    public static native boolean ProgramSpiWithCfgSerMAC(int hub, int delay, boolean erase,
            String firmwareFile, String configFile, String serial1, String serial2, String mac1,
            String mac2, boolean programSerials);
    public static native boolean program_spi_file(int hub, int delay, boolean erase, String file);
    public static native boolean program_Spi_With_Cfg(int hub, int delay, boolean erase,
            String firmwareFile, String configFile);
    public static native boolean program_json_file(int hub, String file);
    public static native boolean dumpMemory(int hub, int spiLength, boolean otp, String file);
    public static native boolean WriteBinfile(String file, byte[] data, int length);
    public static native String[] Hub_OTP_Parser(int family, String file);
    public static native String[] get_otp_info(int hub);
    public static native String get_firmware_config_location(int hub);
    public static native String[] DynamicPortRemapping(int hub, String[] usb2Map, String[] usb3Map);
    public static native boolean do_vantrel(int hub, int value);
    public static native boolean write_vrl_cfg(int hub, String[] data, int length, boolean enable);
    public static native int UsbRoleSwitch(int hub, int role, boolean flag, int port);
    public static native boolean UsbSetDCPMode(int hub, int mode);

    // Registers and the settings file
    public static native long hub_xdata_read(int hub, int address, int unused);
    public static native void hub_xdata_write(int hub, int address, int value);
    public static native String[] hub_xdata_transfer(int hub, int address, int unused, int count,
            boolean read, String[] values);
    public static native int writeVIDIntoIni(String vid, int n);
    public static native boolean readKeyfromINI();
    public static native String[] readStringfromINI();
    public static native byte gethubfamilyIndex(int family);
    public static native byte returnstatus();

    // Bridging: GPIO, I2C, SPI and UART
    public static native boolean GPIOConfig(int hub, int pio);
    public static native boolean GPIOSet(int hub, int pio, boolean level);
    public static native boolean GPIOGet(int hub, int pio);
    public static native boolean I2CSetConfig(int hub, int crValue, int nValue);
    public static native String[] I2CReadData(int hub, int count, int slaveAddress);
    public static native boolean I2CWriteData(int hub, int count, byte[] data, int slaveAddress);
    public static native String I2CTransferData(int hub, boolean read, String[] data, int length,
            int slaveAddress, boolean start, boolean stop, boolean nack);
    public static native boolean SPISetConfig(int hub, boolean enter);
    public static native String[] SPIReadData(int hub, int startAddress, int count);
    public static native boolean SPIWriteData(int hub, int startAddress, String[] data, int count);
    public static native String[] SPITransferDataReceive(int hub, boolean read, int unused,
            int dataLength, int totalLength);
    public static native boolean SPITransferDataSend(int hub, boolean read, String[] data,
            int dataLength, int totalLength);
    public static native boolean EnableUART(int hub, boolean enable);
    public static native boolean setUARTBaudRate(int hub, int baudRate);
    public static native int[] UARTReadData(int hub, int timeoutMs, int length);
    public static native boolean UARTWriteData(int hub, int length, byte[] data);
}
