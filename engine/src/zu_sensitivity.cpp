// Sensitivity scale, per-soundpack sensitivity (moving each model's threshold
// along its curve) and trigger levels.
#include <math.h>

#include "src/zu_fix16.h"
#include "src/zu_instance.h"

static zu_soundpack *soundpack_at(const zu_instance *instance, int32_t spid) {
    if (spid < 0 || (uint32_t)spid >= instance->soundpack_slots) return nullptr;
    return instance->soundpacks[spid];
}

static zu_model *model_at(const zu_instance *instance, int32_t mid) {
    if (mid < 0 || (uint32_t)mid >= instance->model_slots) return nullptr;
    return instance->models[mid];
}

// The float forms take values in -32768.0 .. 32767.0; NaN is refused too.
static bool float_in_range(float f) { return f >= -32768.0f && f <= 32767.0f; }

int32_t zu_define_sensitivity_fx(zu_instance *instance, fix16 min, fix16 max, uint32_t nbr_points) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    if (min >= max || nbr_points == 0 || nbr_points >= 32768) return ZU_ERR_ARGUMENT;
    // max - min reaches 2^32 - 1 at most: exact as unsigned 32-bit, though not as
    // fix16 once the scale is 32768.0 or more wide.
    uint32_t width = (uint32_t)((int64_t)max - min);
    instance->sens_max = max;
    instance->sens_min = min;
    instance->sens_range = (fix16)width;  // two's complement wrap for the widest scales
    instance->sens_step = (fix16)(width / nbr_points);
    instance->sens_points = nbr_points;
    return ZU_OK;
}

int32_t zu_define_sensitivity(zu_instance *instance, float min, float max, uint32_t nbr_points) {
    if (!float_in_range(min) || !float_in_range(max) || !(min < max) || nbr_points == 0) return ZU_ERR_ARGUMENT;
    if ((max - min) / (float)nbr_points < 0.001f) return ZU_ERR_ARGUMENT;
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    return zu_define_sensitivity_fx(instance, float_to_fix16(min), float_to_fix16(max), nbr_points);
}

// Position of s on the byte scale of the curves:
// floor((s - sens_min) * 256 / (sens_max - sens_min)), in 64 bits so that scales
// 32768.0 or more wide work. 0 .. 255 below the top of the scale; s = sens_max
// gives ZU_SENS_TOP (256), one past the last byte position.
static const uint32_t ZU_SENS_TOP = 256;

static uint32_t sensitivity_position(const zu_instance *instance, fix16 s) {
    int64_t range = (int64_t)instance->sens_max - instance->sens_min;
    int64_t e = (((int64_t)s - instance->sens_min) * 256) / range;
    return e >= ZU_SENS_TOP ? ZU_SENS_TOP : (uint32_t)e;
}

// Threshold of the curve segment that holds position e, or the current one when
// none does. q = (t[k+1] - t[k]) / (p[k+1] - p[k]) truncates before the
// multiplication; the arithmetic is 64-bit and the result saturates to fix16, so
// no curve can overflow. Segments are half-open, so no segment holds the top of
// the scale: there the curve's last point is the most sensitive threshold it
// names, and a curve of fewer than two points keeps the current threshold, as
// everywhere else.
static fix16 curve_threshold_at(const zu_model *model, uint32_t e) {
    fix16 threshold = model->threshold;
    uint32_t points = model->curve_points < 16 ? model->curve_points : 16;
    if (e >= ZU_SENS_TOP) return points >= 2 ? model->curve_threshold[points - 1] : threshold;
    for (uint32_t k = 0; k + 1 < points; k++) {
        uint32_t p0 = model->curve_position[k], p1 = model->curve_position[k + 1];
        if (!(p0 <= e && e < p1)) continue;
        int64_t t0 = model->curve_threshold[k], t1 = model->curve_threshold[k + 1];
        int64_t q = (t1 - t0) / (int64_t)(p1 - p0);
        int64_t t = t0 + q * (int64_t)(e - p0);
        threshold = t > INT32_MAX ? INT32_MAX : t < INT32_MIN ? INT32_MIN : (fix16)t;
    }
    return threshold;
}

int32_t zu_set_sensitivity_for_soundpack_fx(zu_instance *instance, int32_t spid, fix16 s) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    int64_t magnitude = s < 0 ? -(int64_t)s : (int64_t)s;
    if (s < instance->sens_min || s > instance->sens_max || magnitude < (int64_t)(uint32_t)instance->sens_step) {
        return ZU_ERR_ARGUMENT;
    }
    // A scale that was never defined holds only 0, which the step check refuses.
    if (instance->sens_max <= instance->sens_min) return ZU_ERR_ARGUMENT;
    uint32_t e = sensitivity_position(instance, s);
    zu_soundpack *sp = soundpack_at(instance, spid);
    if (!sp) return ZU_ERR_ARGUMENT;
    for (uint32_t i = 0; i < sp->model_count; i++) {
        zu_model *model = sp->models[i];
        model->threshold = curve_threshold_at(model, e);
    }
    sp->sensitivity = s;
    return ZU_OK;
}

int32_t zu_set_sensitivity_for_soundpack(zu_instance *instance, int32_t spid, float s) {
    if (!float_in_range(s)) return ZU_ERR_ARGUMENT;
    return zu_set_sensitivity_for_soundpack_fx(instance, spid, float_to_fix16(s));
}

fix16 zu_get_default_sensitivity_for_soundpack_fx(zu_instance *instance, int32_t spid) {
    if (!zu_instance_ok(instance)) return ZU_NO_SCORE;
    const zu_soundpack *sp = soundpack_at(instance, spid);
    return sp ? sp->default_sensitivity : ZU_NO_SCORE;
}

fix16 zu_get_current_sensitivity_for_soundpack_fx(zu_instance *instance, int32_t spid) {
    if (!zu_instance_ok(instance)) return ZU_NO_SCORE;
    const zu_soundpack *sp = soundpack_at(instance, spid);
    return sp ? sp->sensitivity : ZU_NO_SCORE;
}

static float sensitivity_as_float(fix16 s) { return s == ZU_NO_SCORE ? INFINITY : fix16_to_float(s); }

float zu_get_default_sensitivity_for_soundpack(zu_instance *instance, int32_t spid) {
    return sensitivity_as_float(zu_get_default_sensitivity_for_soundpack_fx(instance, spid));
}

float zu_get_current_sensitivity_for_soundpack(zu_instance *instance, int32_t spid) {
    return sensitivity_as_float(zu_get_current_sensitivity_for_soundpack_fx(instance, spid));
}

// ---- trigger levels ---------------------------------------------------------------------

int32_t zu_set_trigger_level_fx(zu_instance *instance, int32_t spid, fix16 level) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    zu_soundpack *sp = soundpack_at(instance, spid);
    if (!sp || level > 0) return ZU_ERR_ARGUMENT;
    sp->trigger_level = level;
    for (uint32_t i = 0; i < sp->model_count; i++) sp->models[i]->trigger_level = level;
    return ZU_OK;
}

int32_t zu_set_trigger_level(zu_instance *instance, int32_t spid, float level) {
    if (level != level) return ZU_ERR_ARGUMENT;
    return zu_set_trigger_level_fx(instance, spid, float_to_fix16(level));
}

int32_t zu_set_trigger_level_mid_fx(zu_instance *instance, int32_t mid, fix16 level) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    zu_model *model = model_at(instance, mid);
    if (!model || level > 0) return ZU_ERR_ARGUMENT;
    model->trigger_level = level;
    return ZU_OK;
}

int32_t zu_set_trigger_level_mid(zu_instance *instance, int32_t mid, float level) {
    if (level != level) return ZU_ERR_ARGUMENT;
    return zu_set_trigger_level_mid_fx(instance, mid, float_to_fix16(level));
}

int32_t zu_get_trigger_level_mid_fx(zu_instance *instance, int32_t mid, fix16 *level) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    const zu_model *model = model_at(instance, mid);
    if (!model || !level) return ZU_ERR_ARGUMENT;
    *level = model->trigger_level;
    return ZU_OK;
}

int32_t zu_get_trigger_level_mid(zu_instance *instance, int32_t mid, float *level) {
    if (!level) return ZU_ERR_ARGUMENT;
    fix16 fx = 0;
    int32_t rc = zu_get_trigger_level_mid_fx(instance, mid, &fx);
    if (rc == ZU_OK) *level = fix16_to_float(fx);
    return rc;
}
