#include "xml_tree.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Text made only of bytes 0x20 and below (space and control characters) is empty.
bool has_visible_char(const char *begin, const char *end) {
    for (const char *p = begin; p < end; p++) {
        if ((unsigned char)*p > 0x20) return true;
    }
    return false;
}

xml_node *new_node(int32_t level, const char *name) {
    xml_node *n = (xml_node *)calloc(1, sizeof(xml_node));
    if (!n) return nullptr;
    n->level = level;
    snprintf(n->name, sizeof n->name, "%s", name);
    return n;
}

// Appends a new node at level to parent. Null when parent has no free slot or
// memory is short.
xml_node *append_child(xml_node *parent, int32_t level, const char *name) {
    if (parent->count >= XML_MAX_CHILDREN) return nullptr;
    xml_node *n = new_node(level, name);
    if (!n) return nullptr;
    parent->children[parent->count++] = n;
    return n;
}

xml_node *append_node(xml_node *root, int32_t level, int32_t *node_count, const char *name,
                      int *full) {
    *full = 0;
    xml_node *parent = findPoint2Add(root, level - 1);
    if (!parent) return nullptr;
    xml_node *n = append_child(parent, level, name);
    if (!n) {
        *full = 1;
        return nullptr;
    }
    if (node_count) (*node_count)++;
    return n;
}

// The text in front of a tag, gathered across the comments and processing
// instructions that interrupt it: at most XML_VALUE_SIZE - 1 bytes are kept, the
// total length and whether any byte is visible are counted over all of it.
struct text_run {
    char kept[XML_VALUE_SIZE];
    size_t length;
    bool visible;
};

void run_append(text_run *run, const char *begin, const char *end) {
    size_t n = (size_t)(end - begin);
    if (run->length < XML_VALUE_SIZE - 1) {
        size_t room = XML_VALUE_SIZE - 1 - run->length;
        memcpy(run->kept + run->length, begin, n < room ? n : room);
    }
    run->length += n;
    if (!run->visible) run->visible = has_visible_char(begin, end);
}

// When lt opens a comment or a processing instruction, the position just after
// it, or null when it is never terminated; lt itself for any other tag.
const char *skip_markup(const char *lt) {
    if (lt[1] == '?') {
        const char *end = strstr(lt + 2, "?>");
        return end ? end + 2 : nullptr;
    }
    if (lt[1] == '!' && lt[2] == '-' && lt[3] == '-') {
        const char *end = strstr(lt + 4, "-->");
        return end ? end + 3 : nullptr;
    }
    return lt;
}

}  // namespace

const char *parseXmlBuf(const char *pos, char name[XML_NAME_SIZE], char end_name[XML_NAME_SIZE],
                        char text[XML_VALUE_SIZE], int *kind) {
    text_run run;
    run.length = 0;
    run.visible = false;
    const char *lt;
    for (;;) {
        lt = strchr(pos, '<');
        if (!lt) return nullptr;
        const char *after = skip_markup(lt);
        if (!after) {
            *kind = XML_TAG_BAD;
            return nullptr;
        }
        if (after == lt) break;
        run_append(&run, pos, lt);
        pos = after;
    }
    run_append(&run, pos, lt);

    // The whole tag, "<" to ">", has at most XML_TAG_SIZE - 1 characters: the
    // ">" is looked for no further than that, and never past the terminator.
    const char *gt = lt + 1;
    while (*gt && *gt != '>' && gt - lt < XML_TAG_SIZE - 2) gt++;
    if (*gt != '>') {
        *kind = XML_TAG_BAD;
        return nullptr;
    }
    size_t n = (size_t)(gt - lt);  // distance from "<" to ">"
    char tag[XML_TAG_SIZE] = {0};
    memcpy(tag, lt, n + 1);

    if (tag[1] == '/') {
        memcpy(end_name, tag + 2, n - 2);
        end_name[n - 2] = '\0';
        text[0] = '\0';
        if (run.visible) {
            if (run.length > XML_VALUE_SIZE - 1) {
                *kind = XML_TAG_BAD;
                return nullptr;
            }
            memcpy(text, run.kept, run.length);
            text[run.length] = '\0';
        }
        *kind = XML_TAG_END;
    } else if (n >= 2 && tag[n - 1] == '/') {
        const char *space = strchr(tag, ' ');
        size_t len = space ? (size_t)(space - tag) - 1 : n - 2;
        memcpy(name, tag + 1, len);
        name[len] = '\0';
        *kind = XML_TAG_EMPTY;
    } else {
        memcpy(name, tag + 1, n - 1);
        name[n - 1] = '\0';
        *kind = XML_TAG_START;
    }
    return gt + 1;
}

xml_node *findPoint2Add(xml_node *node, int32_t level) {
    if (!node) return nullptr;
    if (node->level == level && !node->closed) return node;
    for (int32_t i = 0; i < node->count; i++) {
        xml_node *hit = findPoint2Add(node->children[i], level);
        if (hit) return hit;
    }
    return nullptr;
}

xml_node *findPoint2Close(xml_node *node, int32_t level, const char *name) {
    if (!node) return nullptr;
    if (node->level == level && !node->closed && strcmp(node->name, name) == 0) return node;
    for (int32_t i = 0; i < node->count; i++) {
        xml_node *hit = findPoint2Close(node->children[i], level, name);
        if (hit) return hit;
    }
    return nullptr;
}

xml_node *addNode(xml_node *root, int32_t level, int32_t *node_count, const char *name, int *full) {
    return append_node(root, level, node_count, name, full);
}

xml_node *addEmptyNode(xml_node *root, int32_t level, int32_t *node_count, const char *name,
                       int *full) {
    xml_node *n = append_node(root, level, node_count, name, full);
    if (n) {
        n->closed = 1;
        n->level--;
    }
    return n;
}

xml_node *closeNode(xml_node *root, const char *name, int32_t level, const char *text) {
    xml_node *n = findPoint2Close(root, level + 1, name);
    if (!n) return nullptr;
    n->level--;
    n->closed = 1;
    snprintf(n->value, sizeof n->value, "%s", text);
    return n;
}

int xml2Tree(const char *text, xml_node *root) {
    if (!text || !root) return -1;
    if (strnlen(text, XML_MAX_DOCUMENT + 1) > XML_MAX_DOCUMENT) return -1;
    // open[d] is the open element at level d (1 .. depth): the elements whose end
    // tag has not been read form one chain from the root, so the innermost open
    // element, where a new child goes and which an end tag must close, is always
    // open[depth]. No search of the tree is needed.
    xml_node *open[XML_MAX_DEPTH + 1] = {nullptr};
    char name[XML_NAME_SIZE], end_name[XML_NAME_SIZE], value[XML_VALUE_SIZE];
    int32_t depth = 0, nodes = 0;  // nodes: elements read so far, the root included
    const char *pos = text;
    for (;;) {
        memset(name, 0, sizeof name);
        memset(end_name, 0, sizeof end_name);
        memset(value, 0, sizeof value);
        int kind = XML_TAG_START;
        pos = parseXmlBuf(pos, name, end_name, value, &kind);
        if (!pos) {
            if (kind == XML_TAG_BAD) return -1;  // truncated or beyond the limits
            return depth == 0 ? 0 : -1;
        }
        if (kind != XML_TAG_END && ++nodes > XML_MAX_NODES) return -1;
        switch (kind) {
            case XML_TAG_START:
                if (depth == XML_MAX_DEPTH) return -1;
                depth++;
                if (depth == 1) {
                    for (int32_t i = 0; i < root->count; i++) root->children[i] = nullptr;
                    root->count = 0;
                    root->level = 1;
                    root->closed = 0;
                    root->value[0] = '\0';
                    snprintf(root->name, sizeof root->name, "%s", name);
                    open[1] = root;
                } else {
                    open[depth] = append_child(open[depth - 1], depth, name);
                    if (!open[depth]) return -1;  // 65th child, or memory short
                }
                break;
            case XML_TAG_END: {
                if (depth == 0) return -1;
                xml_node *n = open[depth];
                if (strcmp(n->name, end_name) != 0) return -1;
                n->level--;
                n->closed = 1;
                snprintf(n->value, sizeof n->value, "%s", value);
                depth--;
                if (depth == 0) return 0;  // anything after the root is not read
                break;
            }
            default: {  // XML_TAG_EMPTY
                // A document that starts with an empty element has no root to hold it.
                if (depth == 0 || depth == XML_MAX_DEPTH) return -1;
                xml_node *n = append_child(open[depth], depth + 1, name);
                if (!n) return -1;
                n->closed = 1;
                n->level--;
                break;
            }
        }
    }
}

void freeTreeNode(xml_node *node) {
    if (!node) return;
    for (int32_t i = 0; i < node->count; i++) {
        printf("count i  = %d \n", i);
        freeTreeNode(node->children[i]);
    }
    free(node);
}

void freeTreeChildren(xml_node *root) {
    if (!root) return;
    for (int32_t i = 0; i < root->count; i++) {
        freeTreeNode(root->children[i]);
        root->children[i] = nullptr;
    }
    root->count = 0;
}

void printAllTreeNode(const xml_node *node) {
    if (!node) return;
    printf("%s : %s, child num : %d\n", node->name, node->value, node->count);
    for (int32_t i = 0; i < node->count; i++) printAllTreeNode(node->children[i]);
}
