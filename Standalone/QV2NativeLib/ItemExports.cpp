#include "com_orvane_lumora2_HubService.h"

extern "C" {

JNIEXPORT jobject JNICALL Java_com_orvane_lumora2_HubService_get_1widgets_1values(JNIEnv*, jclass, jint, jboolean) {
    return nullptr;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_set_1widgets_1values(JNIEnv*, jclass, jint, jobject, jobject) {
    return JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_com_orvane_lumora2_HubService_preview_1set_1widgets_1values(JNIEnv*, jclass, jint, jobject, jobject) {
    return 0;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_offline_1OrvUsbOpen(JNIEnv*, jclass, jint, jstring) {
    return JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_offline_1set_1widgets_1values(JNIEnv*, jclass, jint, jobject, jobject, jstring, jboolean) {
    return JNI_FALSE;
}

JNIEXPORT void JNICALL Java_com_orvane_lumora2_HubService_offline_1OrvUsbClose(JNIEnv*, jclass) {
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_restore_1factory_1default(JNIEnv*, jclass, jint, jstring) {
    return JNI_FALSE;
}

}  // extern "C"
