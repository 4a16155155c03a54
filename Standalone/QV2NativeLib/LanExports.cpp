// The Ethernet adapter exports of LANService. Their services are not in the library yet: every
// export is bound and answers its failure result (null, false, 0 or nothing) without touching an
// adapter.

#include "com_orvane_lumora2_LANService.h"

extern "C" {

JNIEXPORT jobjectArray JNICALL Java_com_orvane_lumora2_LANService_get_1qe1377_1devices(JNIEnv*, jclass) {
    return nullptr;
}

JNIEXPORT jobjectArray JNICALL Java_com_orvane_lumora2_LANService_get_1qe1677_1devices(JNIEnv*, jclass) {
    return nullptr;
}

// Also exported as Java_com_orvane_lumora2_LANService_getSKUList (the link gives the entry point
// both names): both methods return null.
JNIEXPORT jstring JNICALL Java_com_orvane_lumora2_LANService_set_1selected_1device(JNIEnv*, jclass,
                                                                                jint) {
    return nullptr;
}

JNIEXPORT jstring JNICALL Java_com_orvane_lumora2_LANService_get_1lan_1memory(JNIEnv*, jclass, jint) {
    return nullptr;
}

JNIEXPORT jstring JNICALL Java_com_orvane_lumora2_LANService_get_1sku(JNIEnv*, jclass, jint) {
    return nullptr;
}

JNIEXPORT void JNICALL Java_com_orvane_lumora2_LANService_LocalServices(JNIEnv*, jclass, jint) {
}

JNIEXPORT void JNICALL Java_com_orvane_lumora2_LANService_close_1lan_1device(JNIEnv*, jclass, jint) {
}

JNIEXPORT void JNICALL Java_com_orvane_lumora2_LANService_closeAll_1lan_1devices(JNIEnv*, jclass) {
}

JNIEXPORT void JNICALL Java_com_orvane_lumora2_LANService_closeAll_1pcie_1devices(JNIEnv*, jclass) {
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_LANService_restore_1factory_1default(JNIEnv*, jclass, jint) {
    return JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_com_orvane_lumora2_LANService_LanEraseEeprom(JNIEnv*, jclass, jint) {
    return 0;
}

JNIEXPORT jlong JNICALL Java_com_orvane_lumora2_LANService_getOrvLANLastError(JNIEnv*, jclass, jint) {
    return 0;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_LANService_LAN_1BOOT_1MEMORY(JNIEnv*, jclass, jint) {
    return JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_LANService_program_1file_1LAN(JNIEnv*, jclass, jint, jint, jstring, jbyteArray) {
    return JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_LANService_program_1file_1LAN_1withSerial(JNIEnv*, jclass, jint, jint, jstring, jstring, jbyteArray) {
    return JNI_FALSE;
}

JNIEXPORT jlongArray JNICALL Java_com_orvane_lumora2_LANService_LAN_1reg_1read(JNIEnv*, jclass, jint, jint, jint) {
    return nullptr;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_LANService_LAN_1reg_1write(JNIEnv*, jclass, jint, jint, jint, jintArray) {
    return JNI_FALSE;
}

JNIEXPORT jlongArray JNICALL Java_com_orvane_lumora2_LANService_LAN_1reg_1pcie_1read(JNIEnv*, jclass, jint, jint, jint) {
    return nullptr;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_LANService_LAN_1reg_1pcie_1write(JNIEnv*, jclass, jint, jint, jint, jintArray) {
    return JNI_FALSE;
}

JNIEXPORT jintArray JNICALL Java_com_orvane_lumora2_LANService_LAN_1phy_1read(JNIEnv*, jclass, jint, jint, jint) {
    return nullptr;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_LANService_LAN_1phy_1write(JNIEnv*, jclass, jint, jint, jint, jshortArray) {
    return JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_LANService_dump_1LAN_1memory(JNIEnv*, jclass, jint, jboolean, jint, jstring) {
    return JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_com_orvane_lumora2_LANService_GetEepromSize(JNIEnv*, jclass, jint) {
    return 0;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_LANService_User_1Lan_1Memory_1Selection(JNIEnv*, jclass, jint, jint) {
    return JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_LANService_set_1widgets_1values(JNIEnv*, jclass, jint, jobject, jobject) {
    return JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_LANService_previewLAN_1set_1widgets_1values(JNIEnv*, jclass, jint, jobject, jobject) {
    return JNI_FALSE;
}

JNIEXPORT jobject JNICALL Java_com_orvane_lumora2_LANService_getLAN_1widgets_1values(JNIEnv*, jclass, jint, jboolean, jstring, jstring) {
    return nullptr;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_LANService_offline_1set_1widgets_1values(JNIEnv*, jclass, jstring, jint, jobject, jobject, jstring) {
    return JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_LANService_OrvLANPing(JNIEnv*, jclass, jint, jstring, jboolean) {
    return JNI_FALSE;
}

JNIEXPORT jstring JNICALL Java_com_orvane_lumora2_LANService_DisplaySrcIP(JNIEnv*, jclass, jint) {
    return nullptr;
}

}  // extern "C"
