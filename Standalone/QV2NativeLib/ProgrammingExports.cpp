#include "com_orvane_lumora2_HubService.h"

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_program_1file(JNIEnv*, jclass, jint, jstring) {
    return JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_program_1file_1MAC(JNIEnv*, jclass, jint, jstring, jstring, jstring, jstring, jstring, jboolean) {
    return JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_ProgramSpiWithCfgSerMAC(JNIEnv*, jclass, jint, jint, jboolean, jstring, jstring, jstring, jstring, jstring, jstring, jboolean) {
    return JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_program_1spi_1file(JNIEnv*, jclass, jint, jint, jboolean, jstring) {
    return JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_program_1Spi_1With_1Cfg(JNIEnv*, jclass, jint, jint, jboolean, jstring, jstring) {
    return JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_program_1json_1file(JNIEnv*, jclass, jint, jstring) {
    return JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_dumpMemory(JNIEnv*, jclass, jint, jint, jboolean, jstring) {
    return JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_WriteBinfile(JNIEnv*, jclass, jstring, jbyteArray, jint) {
    return JNI_FALSE;
}

JNIEXPORT jobjectArray JNICALL Java_com_orvane_lumora2_HubService_Hub_1OTP_1Parser(JNIEnv*, jclass, jint, jstring) {
    return nullptr;
}

JNIEXPORT jobjectArray JNICALL Java_com_orvane_lumora2_HubService_get_1otp_1info(JNIEnv*, jclass, jint) {
    return nullptr;
}

JNIEXPORT jstring JNICALL Java_com_orvane_lumora2_HubService_get_1firmware_1config_1location(JNIEnv*, jclass, jint) {
    return nullptr;
}

JNIEXPORT jobjectArray JNICALL Java_com_orvane_lumora2_HubService_DynamicPortRemapping(JNIEnv*, jclass, jint, jobjectArray, jobjectArray) {
    return nullptr;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_do_1vantrel(JNIEnv*, jclass, jint, jint) {
    return JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_write_1vrl_1cfg(JNIEnv*, jclass, jint, jobjectArray, jint, jboolean) {
    return JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_com_orvane_lumora2_HubService_UsbRoleSwitch(JNIEnv*, jclass, jint, jint, jboolean, jint) {
    return 0;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_UsbSetDCPMode(JNIEnv*, jclass, jint, jint) {
    return JNI_FALSE;
}

}  // extern "C"
