#include "tsdk_mqtt.h"

#include "tsdk.h"

int tsdk_mqtt_publish(const char *json, size_t length) {
    (void)json;
    (void)length;
    return 0;
}

extern "C" int tsdk_event_json(const char *json, size_t length) {
    return tsdk_mqtt_publish(json, length);
}
