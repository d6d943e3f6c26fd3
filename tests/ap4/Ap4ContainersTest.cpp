/*
 * Exercises a growable array and a doubly linked list through their public calls. The array tests
 * use strings where moved or shared storage would show, and ints where missing zero fill would
 * show. The list tests share a fixture that owns ten heap nodes and lends them to local lists, so
 * a list that deletes borrowed data disturbs the count of live nodes. The visitor and finder types
 * drive the list's callbacks, including removal of the node being visited.
 */
#include <gtest/gtest.h>

#include <string>

#include "ap4/core/Ap4Array.h"
#include "ap4/core/Ap4List.h"

namespace {

// ---------------------------------------------------------------------------
// AP4_Array

TEST(Ap4Array, AppendAcrossGrowthKeepsValues)
{
    AP4_Array<std::string> array;
    for (int i = 0; i < 100; ++i) ASSERT_EQ(AP4_SUCCESS, array.Append("item " + std::to_string(i)));
    ASSERT_EQ(100u, array.ItemCount());
    for (AP4_Ordinal i = 0; i < 100; ++i) EXPECT_EQ("item " + std::to_string(i), array[i]);

    // An element of the array itself, appended while the storage moves.
    AP4_Array<std::string> small;
    ASSERT_EQ(AP4_SUCCESS, small.EnsureCapacity(1));
    // The text must exceed the string's inline buffer: growth that frees the old storage before
    // copying the argument would then read freed heap memory instead of passing by luck.
    ASSERT_EQ(AP4_SUCCESS, small.Append("a long enough string to live on the heap"));
    ASSERT_EQ(AP4_SUCCESS, small.Append(small[0]));
    EXPECT_EQ(small[0], small[1]);

    const AP4_Array<std::string>& read_only = array;
    EXPECT_EQ("item 99", read_only[99]);
}

TEST(Ap4Array, ItemCountRemoveAndClear)
{
    AP4_Array<int> array;
    EXPECT_EQ(AP4_ERROR_OUT_OF_RANGE, array.RemoveLast());
    ASSERT_EQ(AP4_SUCCESS, array.SetItemCount(5));
    for (AP4_Ordinal i = 0; i < 5; ++i) EXPECT_EQ(0, array[i]);
    // 44 marks a slot that the shrink to 3 drops. If growing back to 5 merely raised the count,
    // the stale 44 would reappear at index 4.
    array[4] = 44;
    ASSERT_EQ(AP4_SUCCESS, array.SetItemCount(3));
    ASSERT_EQ(AP4_SUCCESS, array.SetItemCount(5));
    EXPECT_EQ(0, array[4]);  // regrown elements start at zero again

    array[0] = 10;
    EXPECT_EQ(AP4_SUCCESS, array.RemoveLast());
    EXPECT_EQ(4u, array.ItemCount());
    EXPECT_EQ(10, array[0]);

    EXPECT_EQ(AP4_SUCCESS, array.Clear());
    EXPECT_EQ(0u, array.ItemCount());
    EXPECT_EQ(AP4_SUCCESS, array.Append(7));
    EXPECT_EQ(7, array[0]);
}

TEST(Ap4Array, CopiesAreIndependent)
{
    const std::string values[] = {"x", "y", "z"};
    AP4_Array<std::string> array(values, 3);
    AP4_Array<std::string> copy(array);
    copy[0] = "changed";
    EXPECT_EQ("x", array[0]);

    AP4_Array<std::string> assigned;
    // The existing element must be replaced: a count of 4 afterwards would mean the assignment had
    // appended.
    assigned.Append("old");
    assigned = copy;
    ASSERT_EQ(3u, assigned.ItemCount());
    EXPECT_EQ("changed", assigned[0]);
    EXPECT_EQ("z", assigned[2]);
    const AP4_Array<std::string>& self = assigned;
    // An assignment that emptied its target before reading the source would lose all three
    // elements here.
    assigned = self;
    EXPECT_EQ(3u, assigned.ItemCount());
}

// ---------------------------------------------------------------------------
// AP4_List

// Counts live instances, to see which operations delete data.
struct Node {
    // Copies made by the implicit copy constructor would not be counted but would still decrement,
    // so nodes must be passed by pointer.
    explicit Node(int v) : value(v) { ++live; }
    ~Node() { --live; }
    int value;
    static int live;
};
int Node::live = 0;

using NodeList = AP4_List<Node>;

// The values front to back, checked against the back-to-front walk so that
// both link directions stay consistent.
std::string Values(const NodeList& list)
{
    std::string forward, backward;
    for (NodeList::Item* item = list.FirstItem(); item; item = item->GetNext()) {
        forward += std::to_string(item->GetData()->value);
    }
    for (NodeList::Item* item = list.LastItem(); item; item = item->GetPrev()) {
        backward.insert(0, std::to_string(item->GetData()->value));
    }
    EXPECT_EQ(forward, backward);
    // Counts one character per item, so lists given to this helper may hold just the values 0 to
    // 9; a node of 100 would count as three.
    EXPECT_EQ(forward.size(), list.ItemCount());
    return forward;
}

class Ap4List : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int i = 0; i < 10; ++i) nodes[i] = new Node(i);
    }
    void TearDown() override
    {
        // The fixture keeps ownership of these ten, so a test must not let a list delete one of
        // them, or it is deleted twice here.
        for (Node* node : nodes) delete node;
        EXPECT_EQ(0, Node::live);
    }
    Node* nodes[10];
};

TEST_F(Ap4List, AddInsertAndGet)
{
    NodeList list;
    ASSERT_EQ(AP4_SUCCESS, list.Insert(list.FirstItem(), nodes[2]));  // empty list
    ASSERT_EQ(AP4_SUCCESS, list.Add(nodes[4]));
    ASSERT_EQ(AP4_SUCCESS, list.Insert(list.FirstItem(), nodes[1]));  // front
    ASSERT_EQ(AP4_SUCCESS, list.Insert(list.LastItem(), nodes[3]));   // before the last
    ASSERT_EQ(AP4_SUCCESS, list.Insert(nullptr, nodes[5]));            // end
    ASSERT_EQ(AP4_SUCCESS, list.Add(new (std::nothrow) NodeList::Item(nodes[6])));
    EXPECT_EQ("123456", Values(list));

    Node* found = nullptr;
    EXPECT_EQ(AP4_SUCCESS, list.Get(0, found));
    EXPECT_EQ(nodes[1], found);
    EXPECT_EQ(AP4_SUCCESS, list.Get(5, found));
    EXPECT_EQ(nodes[6], found);
    // The pointer still holds nodes[6] from the call before, so the null check below proves that a
    // failed lookup resets it.
    EXPECT_EQ(AP4_ERROR_NO_SUCH_ITEM, list.Get(6, found));
    EXPECT_EQ(nullptr, found);
    // The cast selects the overload that takes an item; a bare nullptr would fit the data overload
    // equally well.
    EXPECT_EQ(AP4_ERROR_INVALID_PARAMETERS, list.Add(static_cast<NodeList::Item*>(nullptr)));
}

TEST_F(Ap4List, RemoveRelinksWithoutDeletingData)
{
    NodeList list;
    for (int i = 0; i < 6; ++i) list.Add(nodes[i]);

    EXPECT_EQ(AP4_SUCCESS, list.Remove(nodes[0]));              // head
    EXPECT_EQ(AP4_SUCCESS, list.Remove(nodes[5]));              // tail
    EXPECT_EQ(AP4_SUCCESS, list.Remove(list.FirstItem()->GetNext()));  // middle: 2
    EXPECT_EQ("134", Values(list));
    EXPECT_EQ(AP4_ERROR_NO_SUCH_ITEM, list.Remove(nodes[0]));
    EXPECT_EQ(AP4_ERROR_NO_SUCH_ITEM, list.Remove(nodes[9]));
    EXPECT_EQ(10, Node::live);

    Node* head = nullptr;
    EXPECT_EQ(AP4_SUCCESS, list.PopHead(head));
    EXPECT_EQ(nodes[1], head);
    // After the pop, 3 and 4 remain. The second removal takes an item that is head and tail at
    // once, so both ends must become null.
    EXPECT_EQ(AP4_SUCCESS, list.Remove(list.LastItem()));
    EXPECT_EQ(AP4_SUCCESS, list.Remove(list.LastItem()));
    EXPECT_EQ("", Values(list));
    EXPECT_EQ(nullptr, list.FirstItem());
    EXPECT_EQ(nullptr, list.LastItem());
    EXPECT_EQ(AP4_ERROR_LIST_EMPTY, list.PopHead(head));
    EXPECT_EQ(nullptr, head);

    list.Add(nodes[7]);
    EXPECT_EQ("7", Values(list));
    EXPECT_EQ(AP4_SUCCESS, list.Clear());
    EXPECT_EQ(0u, list.ItemCount());
    EXPECT_EQ(10, Node::live);
}

struct AtLeast : NodeList::Item::Finder {
    explicit AtLeast(int v) : min(v) {}
    AP4_Result Test(Node* node) const override { return node->value >= min ? AP4_SUCCESS : AP4_FAILURE; }
    int min;
};

// Sums values; removes odd ones from the list; fails at a chosen value.
struct Visitor : NodeList::Item::Operator {
    Visitor(NodeList& l, int stop) : list(l), stop_at(stop) {}
    AP4_Result Action(Node* node) const override
    {
        // Tested before the sum and the removal, so the node that stops the walk is neither
        // counted nor taken out.
        if (node->value == stop_at) return AP4_ERROR_LIST_OPERATION_ABORTED;
        sum += node->value;
        // Unlinks the item under visit, so Apply must have fetched the next item before it calls
        // Action.
        if (node->value % 2) list.Remove(node);
        return AP4_SUCCESS;
    }
    NodeList& list;
    int stop_at;
    mutable int sum = 0;
};

TEST_F(Ap4List, FindAndApply)
{
    NodeList list;
    for (int i = 0; i < 6; ++i) list.Add(nodes[i]);

    Node* found = nullptr;
    EXPECT_EQ(AP4_SUCCESS, list.Find(AtLeast(3), found));
    EXPECT_EQ(nodes[3], found);
    EXPECT_EQ(AP4_ERROR_NO_SUCH_ITEM, list.Find(AtLeast(6), found));
    EXPECT_EQ(nullptr, found);
    EXPECT_EQ(AP4_SUCCESS, list.FindIf([](Node* n) { return n->value == 4; }, found));
    EXPECT_EQ(nodes[4], found);

    // No node holds -1, so the walk completes: 0+1+2+3+4+5 = 15, and 1, 3 and 5 are removed on the
    // way.
    Visitor all(list, -1);
    EXPECT_EQ(AP4_SUCCESS, list.Apply(all));
    EXPECT_EQ(15, all.sum);
    EXPECT_EQ("024", Values(list));

    // The list is now 0, 2, 4. Node 0 adds nothing and node 2 aborts before it is added, hence the
    // sum of 0.
    Visitor stopping(list, 2);
    EXPECT_EQ(AP4_ERROR_LIST_OPERATION_ABORTED, list.Apply(stopping));
    EXPECT_EQ(0, stopping.sum);
}

TEST_F(Ap4List, DeleteReferencesDeletesTheData)
{
    {
        NodeList list;
        list.Add(new Node(100));
        list.Add(new Node(101));
        list.Add(nodes[0]);
        EXPECT_EQ(12, Node::live);
        EXPECT_EQ(AP4_SUCCESS, list.Remove(nodes[0]));  // taken out first: not deleted
        // Deletes 100 and 101, taking the count from 12 to 10. Had nodes[0] stayed in, the fixture
        // would delete it a second time.
        EXPECT_EQ(AP4_SUCCESS, list.DeleteReferences());
        EXPECT_EQ(0u, list.ItemCount());
        EXPECT_EQ(10, Node::live);
        list.Add(nodes[1]);  // still in the list when it is destroyed: not deleted
    }
    EXPECT_EQ(10, Node::live);
}

}  // namespace
