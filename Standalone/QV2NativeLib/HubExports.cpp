#include "com_orvane_lumora2_Hub.h"
#include "com_orvane_lumora2_HubService.h"

extern "C" {

JNIEXPORT jobjectArray JNICALL Java_com_orvane_lumora2_Hub_get_1usb_1hubs(JNIEnv*, jclass) {
    return nullptr;
}

JNIEXPORT jstring JNICALL Java_com_orvane_lumora2_HubService_set_1selected_1device(JNIEnv*, jclass, jint) {
    return nullptr;
}

JNIEXPORT jobjectArray JNICALL Java_com_orvane_lumora2_HubService_getSKUList(JNIEnv*, jclass, jint) {
    return nullptr;
}

JNIEXPORT jstring JNICALL Java_com_orvane_lumora2_HubService_get_1version(JNIEnv*, jclass) {
    return nullptr;
}

JNIEXPORT void JNICALL Java_com_orvane_lumora2_HubService_force_1part_1number(JNIEnv*, jclass, jint) {
}

JNIEXPORT void JNICALL Java_com_orvane_lumora2_HubService_close_1device(JNIEnv*, jclass, jint) {
}

JNIEXPORT void JNICALL Java_com_orvane_lumora2_HubService_OrvUsbCloseAllHubs(JNIEnv*, jclass) {
}

JNIEXPORT jlong JNICALL Java_com_orvane_lumora2_HubService_getOrvUsbLastError(JNIEnv*, jclass, jint) {
    return 0;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_CheckHubClassFilter(JNIEnv*, jclass) {
    return JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_com_orvane_lumora2_HubService_CalculateChecksum(JNIEnv*, jclass, jstring) {
    return 0;
}

JNIEXPORT jbyte JNICALL Java_com_orvane_lumora2_HubService_OrvUsbConfigMode(JNIEnv*, jclass, jint) {
    return 0;
}

JNIEXPORT void JNICALL Java_com_orvane_lumora2_HubService_EnableLogging(JNIEnv*, jclass, jint) {
}

JNIEXPORT jstring JNICALL Java_com_orvane_lumora2_HubService_getPortChain(JNIEnv*, jclass, jint) {
    return nullptr;
}

JNIEXPORT jint JNICALL Java_com_orvane_lumora2_HubService_getIndex(JNIEnv*, jclass, jstring) {
    return 0;
}

JNIEXPORT jstring JNICALL Java_com_orvane_lumora2_HubService_getSPIFlashID(JNIEnv*, jclass, jint) {
    return nullptr;
}

}  // extern "C"
