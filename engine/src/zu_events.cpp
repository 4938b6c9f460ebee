// Detection events: score transitions through each model's threshold become
// start and end events, clipped frames saturation events. Raised events wait in
// the instance's list until the soundpack's minimum detection time has passed;
// a detection that ends within that time is withdrawn whole.
//
// Times are ms of audio since creation, kept in 64 bits (frame_count * frame_ms
// never wraps here; before 2^32 ms it equals the 32-bit product).
#include <stdint.h>
#include <stdlib.h>

#include "src/zu_instance.h"
#include "store/zu_dlist.h"

namespace {

enum transition { no_event, start_event, end_event };

// The model's decision for this frame from a = its score now, c = the frame
// before, b = its threshold (signed comparisons; lower scores are more likely).
// A score that lands exactly on the threshold starts a detection when it comes
// from above and ends one when it comes from below; from there the next score
// decides by where it goes. Scores and thresholds are both 16.16, so a score
// equal to the threshold does happen: a detection must not then stay open while
// the score is back above the threshold (min_detection would pass on one frame
// under it), nor a fall under the threshold after an end go unseen.
transition decide(const zu_model *model, int first_ready, fix16 a, fix16 c, fix16 b) {
    const int open = (model->flags & ZU_IN_EVENT) != 0;
    if (first_ready && a < b && model->event_start_node == nullptr) return start_event;
    if (a == ZU_NO_SCORE) return c <= b && open ? end_event : no_event;
    if ((a > b && c > b) || (a < b && c < b)) return no_event;
    if (a <= b && c > b) return model->event_start_node == nullptr ? start_event : no_event;
    if (a >= b && c < b) return end_event;
    // c == b: the score leaves the threshold, or stays on it (nothing)
    if (a > b) return open ? end_event : no_event;
    if (a < b) return !open && model->event_start_node == nullptr ? start_event : no_event;
    return no_event;
}

// 1 when node is still one of the list's nodes and still holds this model's
// start event raised at start_ms. The model's reference is only a marker once the
// event has been handed out; comparing the record as well keeps a reused node
// address from being taken for it.
int start_still_queued(const zu_dlist *list, const zu_dlist_node *node, int32_t mid, uint64_t start_ms) {
    for (const zu_dlist_node *n = zu_dlist_begin(list); n != nullptr; n = zu_dlist_next(n)) {
        if (n == node) {
            return n->item.type == 0 && n->item.end == 0 && n->item.mid == mid && n->item.time_ms == start_ms;
        }
    }
    return 0;
}

const zu_model *model_in_slot(const zu_instance *instance, int32_t mid) {
    if (mid < 0 || (uint32_t)mid >= instance->model_slots) return nullptr;
    return instance->models[mid];
}

// Raises the saturation event of one model's transition into or out of clipping.
int32_t raise_saturation(zu_instance *instance, int32_t end, uint64_t now, fix16 last_score, fix16 score) {
    zu_event ev{};
    ev.end = end;
    ev.type = 1;
    ev.time_ms = now;
    ev.model_name = nullptr;
    ev.mid = 0;
    ev.sp_name = nullptr;
    ev.spid = -1;
    ev.last_score = last_score;
    ev.score = score;
    ev.threshold = ZU_SATURATED;
    return zu_dlist_push_end(instance->events, &ev) != nullptr ? ZU_OK : ZU_ERR_NO_MEMORY;
}

// Raises the detection events of slot m for this frame.
int32_t raise_for_model(zu_instance *instance, uint32_t m, uint64_t now) {
    zu_model *model = instance->models[m];
    const fix16 a = instance->scores[m];
    const fix16 c = instance->prev_scores[m];
    const fix16 b = model->threshold;

    if (a == ZU_SATURATED && c != ZU_SATURATED) {
        if (int32_t r = raise_saturation(instance, 0, now, c, a)) return r;
    } else if (c == ZU_SATURATED && a != ZU_SATURATED) {
        if (int32_t r = raise_saturation(instance, 1, now, c, a)) return r;
    }

    const uint64_t seen = model->samples_seen;
    if (seen < model->buffer_len) return ZU_OK;
    const int first_ready = seen - instance->frame_length < model->buffer_len;

    const transition t = decide(model, first_ready, a, c, b);
    if (t == no_event) return ZU_OK;
    const int is_end = t == end_event;
    if (is_end) {
        model->flags &= ~ZU_IN_EVENT;
    } else {
        model->flags |= ZU_IN_EVENT;
    }

    const zu_soundpack *sp = model->soundpack;
    if (is_end && sp != nullptr && (int64_t)(now - model->event_start_time) < (int64_t)sp->min_detection) {
        // Ended within the minimum detection time: the detection never happened.
        if (model->event_start_node != nullptr &&
            start_still_queued(instance->events, model->event_start_node, (int32_t)model->index,
                               model->event_start_time)) {
            zu_event dropped;
            zu_dlist_remove_item(instance->events, model->event_start_node, &dropped);
        }
        model->event_start_node = nullptr;
        return ZU_OK;
    }

    zu_event ev{};
    ev.end = is_end;
    ev.type = 0;
    ev.time_ms = now;
    ev.model_name = model->name;
    ev.mid = (int32_t)model->index;
    ev.sp_name = sp != nullptr ? sp->name : nullptr;
    ev.spid = sp != nullptr ? sp->spid : -1;
    ev.last_score = c;
    ev.score = a;
    ev.threshold = b;
    if (zu_dlist_push_end(instance->events, &ev) == nullptr) return ZU_ERR_NO_MEMORY;

    if (is_end) {
        model->event_start_node = nullptr;
        model->event_start_time = 0;
    } else {
        model->event_start_node = zu_dlist_end(instance->events);
        model->event_start_time = now;
    }
    return ZU_OK;
}

}  // namespace

int32_t zu_get_frame_events(zu_instance *instance, zu_event **events, uint32_t *count) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    if (events == nullptr || count == nullptr) return ZU_ERR_ARGUMENT;
    *events = nullptr;
    *count = 0;

    const uint64_t now = (uint64_t)instance->frame_count * instance->frame_ms;  // ms
    for (uint32_t m = 0; m < instance->model_slots; m++) {
        if (instance->models[m] == nullptr) continue;
        if (int32_t r = raise_for_model(instance, m, now)) return r;
    }

    const int32_t queued = zu_dlist_length(instance->events);
    if (queued <= 0) return ZU_OK;
    zu_event *out = (zu_event *)malloc((size_t)queued * sizeof(zu_event));
    if (out == nullptr) return ZU_ERR_NO_MEMORY;

    uint32_t handed = 0;
    zu_dlist_node *node = zu_dlist_begin(instance->events);
    while (node != nullptr) {
        const zu_event &ev = node->item;
        const zu_model *model = model_in_slot(instance, ev.mid);
        if (model == nullptr) {  // its model was unloaded: dropped without notice
            zu_event dropped;
            node = zu_dlist_remove_item(instance->events, node, &dropped);
            continue;
        }
        const zu_soundpack *sp = model->soundpack;
        if (sp != nullptr && now - ev.time_ms < (uint64_t)sp->min_detection) {
            node = zu_dlist_next(node);  // held back for a later call
            continue;
        }
        node = zu_dlist_remove_item(instance->events, node, &out[handed]);
        handed++;
    }

    if (handed == 0) {
        free(out);
        return ZU_OK;
    }
    *events = out;
    *count = handed;
    return ZU_OK;
}
