#include "com_orvane_lumora2_HubService.h"

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_GPIOConfig(JNIEnv*, jclass, jint, jint) {
    return JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_GPIOSet(JNIEnv*, jclass, jint, jint, jboolean) {
    return JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_GPIOGet(JNIEnv*, jclass, jint, jint) {
    return JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_I2CSetConfig(JNIEnv*, jclass, jint, jint, jint) {
    return JNI_FALSE;
}

JNIEXPORT jobjectArray JNICALL Java_com_orvane_lumora2_HubService_I2CReadData(JNIEnv*, jclass, jint, jint, jint) {
    return nullptr;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_I2CWriteData(JNIEnv*, jclass, jint, jint, jbyteArray, jint) {
    return JNI_FALSE;
}

JNIEXPORT jstring JNICALL Java_com_orvane_lumora2_HubService_I2CTransferData(JNIEnv*, jclass, jint, jboolean, jobjectArray, jint, jint, jboolean, jboolean, jboolean) {
    return nullptr;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_SPISetConfig(JNIEnv*, jclass, jint, jboolean) {
    return JNI_FALSE;
}

JNIEXPORT jobjectArray JNICALL Java_com_orvane_lumora2_HubService_SPIReadData(JNIEnv*, jclass, jint, jint, jint) {
    return nullptr;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_SPIWriteData(JNIEnv*, jclass, jint, jint, jobjectArray, jint) {
    return JNI_FALSE;
}

JNIEXPORT jobjectArray JNICALL Java_com_orvane_lumora2_HubService_SPITransferDataReceive(JNIEnv*, jclass, jint, jboolean, jint, jint, jint) {
    return nullptr;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_SPITransferDataSend(JNIEnv*, jclass, jint, jboolean, jobjectArray, jint, jint) {
    return JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_EnableUART(JNIEnv*, jclass, jint, jboolean) {
    return JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_setUARTBaudRate(JNIEnv*, jclass, jint, jint) {
    return JNI_FALSE;
}

JNIEXPORT jintArray JNICALL Java_com_orvane_lumora2_HubService_UARTReadData(JNIEnv*, jclass, jint, jint, jint) {
    return nullptr;
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_UARTWriteData(JNIEnv*, jclass, jint, jint, jbyteArray) {
    return JNI_FALSE;
}

}  // extern "C"
