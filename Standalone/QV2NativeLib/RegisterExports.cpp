#include "com_orvane_lumora2_HubService.h"

extern "C" {

JNIEXPORT jlong JNICALL Java_com_orvane_lumora2_HubService_hub_1xdata_1read(JNIEnv*, jclass, jint, jint, jint) {
    return 0;
}

JNIEXPORT void JNICALL Java_com_orvane_lumora2_HubService_hub_1xdata_1write(JNIEnv*, jclass, jint, jint, jint) {
}

JNIEXPORT jobjectArray JNICALL Java_com_orvane_lumora2_HubService_hub_1xdata_1transfer(JNIEnv*, jclass, jint, jint, jint, jint, jboolean, jobjectArray) {
    return nullptr;
}

JNIEXPORT jint JNICALL Java_com_orvane_lumora2_HubService_writeVIDIntoIni(JNIEnv*, jclass, jstring, jint) {
    return 0;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_readKeyfromINI(JNIEnv*, jclass) {
    return JNI_FALSE;
}

JNIEXPORT jobjectArray JNICALL Java_com_orvane_lumora2_HubService_readStringfromINI(JNIEnv*, jclass) {
    return nullptr;
}

JNIEXPORT jbyte JNICALL Java_com_orvane_lumora2_HubService_gethubfamilyIndex(JNIEnv*, jclass, jint) {
    return 0;
}

JNIEXPORT jbyte JNICALL Java_com_orvane_lumora2_HubService_returnstatus(JNIEnv*, jclass) {
    return 0;
}

}  // extern "C"
