/*
 * The XML document model: linking and unlinking children, copies, path
 * lookups, writing and escaping, change notification and editable text.
 */

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "classlib/exceptions.h"
#include "classlib/IO/ioExceptions.h"
#include "classlib/NodeLib/nodeEvents.h"
#include "classlib/NodeLib/nodeReader.h"
#include "classlib/NodeLib/stringNode.h"
#include "classlib/StringLib/stringLib.h"
#include "classlibTestUtil.h"
#include "xmlTestUtil.h"

using namespace zel;
using namespace zel::NodeLib;
using classlibtest::MessageOf;
using xmltest::Dump;
using xmltest::Str;
using xmltest::Written;

namespace {

ElementNode *
Element(const char *name, bool listeners = false)
{
   return CreateElement(name, listeners);
}

ElementNode *
Text(const char *text)
{
   return CreateStringNode(GetNodeType(kTextNode), text);
}

// Asks for both paths that GetPaths gives and expects them to agree, so each path check through
// this helper covers the second output as well. The check is non-fatal, and the first path is
// returned even when they differ.
std::string
Paths(const Node *node)
{
   String path, second;
   GetPaths(node, path, second);
   EXPECT_EQ(Str(path), Str(second));
   return Str(path);
}

/* Keeps what each flush delivers: "kind path first/second/third
 * snapshot-as-xml". */
class RecordingListener : public NodeListener
{
public:
   void ToString(String &out) const override { StringLib::IdentityString(out, this, "Rec"); }
   void Attached(Notifier *) override { attached++; }
   // The queue argument is only the head of a circular list and carries no event: the walk starts
   // at its successor and ends on coming back to it, so a head that points to itself means nothing
   // to record.
   void HandleEvents(EventLink *queue) override
   {
      for (EventLink *l = queue->next; l != queue; l = l->next) {
         NodeEvent *e = l->value;
         std::string line = std::to_string(e->kind) + " " + Str(e->path) + " " +
                            std::to_string(e->first) + "/" + std::to_string(e->second) + "/" +
                            std::to_string(e->third);
         // Removals in these tests come without a snapshot, so their lines end after the three
         // numbers.
         if (e->snapshot != nullptr) {
            line += " " + Written(e->snapshot);
         }
         events.push_back(line);
         // These pointers are kept for comparing identity between two listeners; the tests do not
         // read through them after the flush.
         seen.push_back(e);
      }
   }
   int attached = 0;
   std::vector<std::string> events;
   std::vector<NodeEvent *> seen;
};

TEST(XmlModel, ChildLinksOnAppendRemoveReplaceAndAdoption)
{
   ElementNode *root = Element("r", true);
   ElementNode *a = Element("a"), *b = Element("b"), *c = Element("c");
   root->AppendChild(a);
   root->AppendChild(b);
   root->AppendChild(c);

   // Taking out the first child touches three places: the parent's first link, the back link of b,
   // and the links of a itself. Each is checked below.
   root->RemoveChild(a);
   EXPECT_EQ(root->GetFirstChild(), b);
   EXPECT_EQ(b->GetPreviousSibling(), nullptr);
   EXPECT_EQ(a->GetParent(), nullptr);
   EXPECT_EQ(a->GetNextSibling(), nullptr);

   /* Another parent's child: refused, both trees as they were. */
   ElementNode *other = Element("o");
   ElementNode *x = Element("x");
   other->AppendChild(x);
   EXPECT_EQ(MessageOf<IllegalArgumentException>([&] { root->RemoveChild(x); }), "Wrong parent");
   // Here a is the new child and x the one to be replaced. The call fails because x belongs to
   // other, and a must stay unlinked, since the successful ReplaceChild below uses it again.
   EXPECT_EQ(MessageOf<IllegalArgumentException>([&] { root->ReplaceChild(a, x); }),
             "Node::ReplaceChild");
   EXPECT_EQ(Written(root), "<r><b/><c/></r>");
   EXPECT_EQ(Written(other), "<o><x/></o>");

   /* ReplaceChild puts the new child in place and hands back the old one
    * unlinked. */
   Node *old = root->ReplaceChild(a, b);
   EXPECT_EQ(old, b);
   EXPECT_EQ(b->GetParent(), nullptr);
   EXPECT_EQ(b->GetNextSibling(), nullptr);
   EXPECT_EQ(root->GetFirstChild(), a);
   EXPECT_EQ(a->GetNextSibling(), c);
   EXPECT_EQ(c->GetPreviousSibling(), a);

   /* Adoption: x moves from other to root, and other's listeners hear of
    * the removal. */
   RecordingListener listener;
   ElementNode *watched = Element("w", true);
   watched->AddNodeListener(&listener);
   ElementNode *y = Element("y");
   watched->AppendChild(y);
   // The append of y is itself an event. It has to be delivered and cleared here, or it would turn
   // up next to the removal that the check below expects alone.
   FlushNotifications();
   listener.events.clear();
   root->AppendChild(y);
   FlushNotifications();
   // Kind 3 is the removal: y was at index 0 of w, and one child went. The path still names the
   // old parent, although y already hangs under root when the flush runs.
   EXPECT_EQ(listener.events, std::vector<std::string>{"3 w/y 0/1/0"});
   EXPECT_EQ(root->GetLastChild(), y);
   EXPECT_EQ(watched->GetFirstChild(), nullptr);

   root->RemoveChild(c);
   root->RemoveChild(a);
   root->RemoveChild(y);
   EXPECT_EQ(root->GetFirstChild(), nullptr);
   EXPECT_EQ(root->GetLastChild(), nullptr);
   // The children were unlinked above, so each is a tree of its own and is released by itself. The
   // node x is not listed because it still hangs under other and goes with that tree.
   for (ElementNode *n : {root, a, b, c, other, y, watched}) {
      n->ReleaseTree();
   }
}

TEST(XmlModel, DeepCloneIsIndependent)
{
   ElementNode *root = Element("r", true);
   ElementNode *a = Element("a");
   String one(String::Borrowed, "1");
   a->SetAttribute(String(String::Borrowed, "k"), one);
   root->AppendChild(a);
   a->AppendChild(Element("b"));
   a->GetFirstChild()->AppendChild(Text("t<"));
   root->AppendChild(CreateValueNode(GetNodeType(kStaticTextNode), "v"));

   ElementNode *copy = AsElement(root->DeepClone());
   EXPECT_EQ(Written(copy), Written(root));
   EXPECT_EQ(Written(copy), "<r><a k=\"1\"><b>t&lt;</b></a>v</r>");
   // The copy can take listeners as the original can, but starts with none, so edits to it reach
   // nobody who listens to the original.
   EXPECT_TRUE(copy->HasListenerSupport());
   EXPECT_EQ(copy->GetListenerCount(), 0);

   String two(String::Borrowed, "2");
   EXPECT_EQ(copy->GetFirstChild()->SetAttribute(String(String::Borrowed, "k"), two), 1);
   // The three steps lead from the copied root to a, then b, then its text node. Changing an
   // attribute and a text at different depths shows that neither is shared with the original.
   copy->GetFirstChild()->GetFirstChild()->GetFirstChild()->AsEditableString()->SetText("u", 1);
   EXPECT_EQ(Written(root), "<r><a k=\"1\"><b>t&lt;</b></a>v</r>");
   EXPECT_EQ(Written(copy), "<r><a k=\"2\"><b>u</b></a>v</r>");
   root->ReleaseTree();
   copy->ReleaseTree();
}

TEST(XmlModel, DeepTreesAreClonedWrittenAndFreedWithoutRecursion)
{
   const int kDepth = 200000;
   ElementNode *root = Element("d");
   ElementNode *last = root;
   for (int i = 0; i < kDepth; i++) {
      ElementNode *child = Element("d");
      // LinkLast is the plain linking step that queues no notification, which suits building a
      // tree before it is watched.
      last->LinkLast(child);
      last = child;
   }
   String path, second;
   GetPaths(last, path, second);
   // There are 200001 elements on the way down, each giving the one letter d, with 200000 slashes
   // between them: 400001 characters, which is 2 * 200001 - 1.
   EXPECT_EQ(path.GetLength(), 2 * (kDepth + 1) - 1);
   ElementNode *copy = AsElement(root->DeepClone());
   std::string text = Written(copy);
   // Each of the 200000 outer elements writes <d> and </d>, 7 characters, and the innermost has no
   // child and writes <d/>, 4 characters: 1400004 in all.
   EXPECT_EQ(text.size(), (size_t)(kDepth * 7 + 4));
   root->ReleaseTree();
   copy->ReleaseTree();
}

TEST(XmlModel, FindPathAndChildTexts)
{
   ElementNode *root = Element("root");
   ElementNode *a0 = Element("a"), *a1 = Element("a"), *c = Element("c");
   root->AppendChild(a0);
   root->AppendChild(a1);
   root->AppendChild(c);
   ElementNode *b = Element("b");
   a1->AppendChild(b);

   // With creatable set, the answer tells whether the path exists or could be made by adding one
   // element. In that case node is the sibling the new element would go before, or null for the
   // end of the list. For example a[2] follows a[0] and a[1], so it would go before c, while c[1]
   // would go last. The path z/y is refused because its parent z is missing too.
   struct Case {
      const char *path;
      bool creatable;
      bool answer;
      ElementNode *node;
      ElementNode *parent;
   } cases[] = {
      {"a[1]/b", false, true, b, a1},
      {"a", false, true, a0, root},
      {"a[2]", true, true, c, root},   /* one missing at the end of the run */
      {"a[3]", true, false, c, root},  /* two missing */
      {"z", true, true, nullptr, root},
      {"z", false, false, nullptr, root},
      {"z/y", true, false, nullptr, root},
      {"c[1]", true, true, nullptr, root},
   };
   for (const Case &k : cases) {
      // Node starts as a non-null marker so that an expected null proves FindPath wrote it. The
      // marker is only compared, never followed.
      ElementNode *node = reinterpret_cast<ElementNode *>(1), *parent = nullptr;
      bool answer = FindPath(root, String(String::Borrowed, k.path), k.creatable, &node, &parent);
      EXPECT_EQ(answer, k.answer) << k.path;
      EXPECT_EQ(node, k.node) << k.path;
      EXPECT_EQ(parent, k.parent) << k.path;
   }

   // An empty text for a child that does not exist must not create that child.
   SetChildText(root, "name", String());
   EXPECT_EQ(FindChild(root, String(String::Borrowed, "name")), nullptr);
   SetChildText(root, "name", String(String::Borrowed, "alice"));
   SetChildText(root, "name", String(String::Borrowed, "bob"));
   ElementNode *name = FindChild(root, String(String::Borrowed, "name"));
   ASSERT_NE(name, nullptr);
   // The second SetChildText replaced the text of the existing element: a single static text node
   // remains, not alice followed by bob.
   EXPECT_EQ(Dump(name), "E:name(S\"bob\")");
   String text;
   GetChildText(root, "name", text);
   EXPECT_EQ(Str(text), "bob");
   // The two failures differ: nope has no element at all, while c exists but has no child to take
   // a text from.
   EXPECT_EQ(MessageOf<RuntimeException>([&] { GetChildText(root, "nope", text); }),
             "Tag not found");
   EXPECT_EQ(MessageOf<RuntimeException>([&] { GetChildText(root, "c", text); }), "Missing child");
   root->ReleaseTree();
}

TEST(XmlWriting, ElementsCommentsDeclarationsAndEscapes)
{
   ElementNode *item = CreateElement("x", "item", GetNodeType(kElement));
   String one(String::Borrowed, "1"), its(String::Borrowed, "it's");
   item->SetAttribute(String(String::Borrowed, "a"), one);
   item->SetAttribute(String(String::Borrowed, "b"), its);
   /* Attributes come in the map's order, each between double quotes. */
   std::string expected = "<x:item";
   // The order of the map is not fixed by this test, so the order found is read first, must be one
   // of the two possible ones, and then decides which output is expected.
   std::string attributes = xmltest::Attributes(item);
   EXPECT_TRUE(attributes == "{a=1,b=it's}" || attributes == "{b=it's,a=1}") << attributes;
   expected += attributes == "{a=1,b=it's}" ? " a=\"1\" b=\"it's\"" : " b=\"it's\" a=\"1\"";
   EXPECT_EQ(Written(item), expected + "/>");

   ElementNode *q = Element("q");
   String quoted(String::Borrowed, "say \"hi\"");
   q->SetAttribute(String(String::Borrowed, "v"), quoted);
   // A value that contains double quotes is put between single quotes instead, and its own quotes
   // are written as they are.
   EXPECT_EQ(Written(q), "<q v='say \"hi\"'/>");

   ElementNode *p = Element("p");
   p->AppendChild(Text("t"));
   // The pretty form puts its line breaks inside the tags, before the closing bracket, so no white
   // space is added to the element's text.
   EXPECT_EQ(Written(p, true), "<p\n>t</p\n>");
   EXPECT_EQ(Written(p, false), "<p>t</p>");

   ElementNode *comment = CreateStringNode(GetNodeType(kCommentNode), " c<& ");
   // Comment text is written without escaping in both forms. Here the pretty form does add breaks
   // to the comment's content.
   EXPECT_EQ(Written(comment, true), "<!--\n c<& \n-->");
   EXPECT_EQ(Written(comment, false), "<!-- c<& -->");

   String escaped;
   StringLib::Escape(String(String::Borrowed, "a<b&\"c\"\t\x01\x1b'>\xe9"), escaped);
   // Markup characters become entities, the tab stays, the control bytes 0x01 and 0x1b become a
   // percent sign with two hex digits, and the byte 0xe9 passes through unchanged.
   EXPECT_EQ(Str(escaped), "a&lt;b&amp;&quot;c&quot;\t%01%1b&apos;&gt;\xe9");

   // A declaration keeps its parts as children in the order name, public identifier, system
   // identifier. An empty second part selects the SYSTEM form, a filled one the PUBLIC form.
   ElementNode *system = ElementNode::Create(GetNodeType(kDeclaration));
   for (const char *part : {"root", "", "r.dtd"}) {
      system->LinkLast(CreateValueNode(GetNodeType(kStaticTextNode), part));
   }
   EXPECT_EQ(Written(system), "<!DOCTYPE root SYSTEM \"r.dtd\">");
   ElementNode *pub = ElementNode::Create(GetNodeType(kDeclaration));
   for (const char *part : {"root", "-//p", "s.dtd"}) {
      pub->LinkLast(CreateValueNode(GetNodeType(kStaticTextNode), part));
   }
   EXPECT_EQ(Written(pub), "<!DOCTYPE root PUBLIC    \"-//p\"    \"s.dtd\">");
   EXPECT_EQ(Written(pub, true), "<!DOCTYPE root PUBLIC\n    \"-//p\"\n    \"s.dtd\"\n>");

   for (ElementNode *n : {item, q, p, comment, system, pub}) {
      n->ReleaseTree();
   }
}

TEST(XmlWriting, NodeToStringGivesTheWritersFailure)
{
   class FailingType : public SimpleNodeType
   {
   public:
      FailingType() : SimpleNodeType("Failing") {}
      void Write(IO::Writer *, const Node *, bool) const override
      {
         // Exceptions are thrown as pointers to heap objects here. NodeToString must catch this
         // one and give its message as the result rather than let it escape.
         throw new IO::IOException("disk full");
      }
   } type;
   // The node refers to a type object on this function's stack, so it has to be released before
   // the function ends.
   ElementNode *node = ElementNode::Create(&type);
   String out;
   NodeToString(node, out);
   EXPECT_EQ(Str(out), "disk full");
   node->Release();
}

TEST(XmlWriting, PathsIndexOnlyRunsOfSameNames)
{
   ElementNode *r = Element("r");
   std::vector<ElementNode *> kids;
   for (const char *name : {"a", "a", "b", "a"}) {
      kids.push_back(Element(name));
      r->AppendChild(kids.back());
   }
   ElementNode *t = Text("x");
   kids[2]->AppendChild(t);
   // Only neighbours of the same name are numbered. The first two a elements form a run and get 0
   // and 1; the last one is cut off from them by b and stands alone, so it gets no index.
   EXPECT_EQ(Paths(kids[0]), "r/a[0]");
   EXPECT_EQ(Paths(kids[1]), "r/a[1]");
   EXPECT_EQ(Paths(kids[2]), "r/b");
   EXPECT_EQ(Paths(kids[3]), "r/a");
   // A text node adds no step of its own: its path is that of the element that holds it.
   EXPECT_EQ(Paths(t), "r/b");
   /* Under a document the root element is the first step. */
   ElementNode *document = CreateDocument(GetNodeType(kDocument));
   document->AppendChild(r);
   EXPECT_EQ(Paths(kids[1]), "r/a[1]");
   document->ReleaseTree();
}

TEST(XmlNotification, RootListenersGetOneAddWithALastingSnapshot)
{
   RecordingListener listener;
   ElementNode *root = Element("r", true);
   root->AddNodeListener(&listener);
   ElementNode *a = Element("a");
   root->LinkLast(a);
   ElementNode *g = Element("g");
   // The text goes into g before g is attached, so the listener hears of one added subtree and not
   // of two separate additions.
   g->AppendChild(Text("hi"));
   a->AppendChild(g);
   // Changes are only queued at this point; listeners are called from FlushNotifications.
   EXPECT_TRUE(listener.events.empty());
   /* The node goes away before the flush; the snapshot stays readable. */
   a->RemoveChild(g);
   g->ReleaseTree();
   FlushNotifications();
   ASSERT_EQ(listener.events.size(), 2u);
   EXPECT_EQ(listener.events[0], "2 r/a/g 1/0/0 <g>hi</g>");
   EXPECT_EQ(listener.events[1], "3 r/a/g 0/1/0");
   // Both events were gathered in one round before the flush, so the listener was attached to the
   // notifier once, not once per event.
   EXPECT_EQ(listener.attached, 1);
   root->ReleaseTree();
}

TEST(XmlNotification, NearestListeningElementStopsTheEvent)
{
   RecordingListener atRoot, atChild;
   ElementNode *root = Element("r", true);
   ElementNode *child = Element("c", true);
   root->AddNodeListener(&atRoot);
   root->LinkLast(child);
   child->AddNodeListener(&atChild);
   child->AppendChild(Element("x"));
   FlushNotifications();
   EXPECT_TRUE(atRoot.events.empty());
   // The event goes to c, the nearest ancestor with a listener, and no further up, yet its path is
   // still counted from the root.
   EXPECT_EQ(atChild.events, std::vector<std::string>{"2 r/c/x 1/0/0 <x/>"});
   root->ReleaseTree();
}

TEST(XmlNotification, RemovalIndexesAndListenerArrayGrowth)
{
   RecordingListener first, second;
   ElementNode *root = Element("r", true);
   ElementNode *kids[3] = {Element("a"), Element("b"), Element("c")};
   for (ElementNode *k : kids) {
      root->LinkLast(k);
   }
   root->AddNodeListener(&first);
   root->AddNodeListener(&second);
   // The last child goes first so that both indexes can be told apart: c leaves from index 2 and a
   // from index 0. In the opposite order c would already have moved to index 1.
   root->RemoveChild(kids[2]);
   root->RemoveChild(kids[0]);
   FlushNotifications();
   EXPECT_EQ(first.events, (std::vector<std::string>{"3 r/c 2/1/0", "3 r/a 0/1/0"}));
   /* Both listeners hold the same event objects, and both are taken in
    * again after the flush. */
   EXPECT_EQ(first.seen, second.seen);
   root->RemoveChild(kids[1]);
   FlushNotifications();
   EXPECT_EQ(first.attached, 2);
   EXPECT_EQ(second.attached, 2);

   /* Six listeners grow the array from 5 places to 9; removing one that
    * was added twice removes one entry. */
   NodeListener *dummy = CreateDummyNodeListener();
   for (int i = 0; i < 4; i++) {
      root->AddNodeListener(dummy);
   }
   EXPECT_EQ(root->GetListenerCapacity(), 9);
   // Two recording listeners and four entries of the same dummy make six, as adding a listener
   // again is not filtered out.
   EXPECT_EQ(root->GetListenerCount(), 6);
   root->RemoveNodeListener(dummy);
   EXPECT_EQ(root->GetListenerCount(), 5);

   ElementNode *plain = Element("p");
   // An element created without listener support refuses a listener with an exception.
   EXPECT_EQ(MessageOf<RuntimeException>([&] { plain->AddNodeListener(dummy); }),
             "ElementNode::AddNodeListener");
   for (ElementNode *n : {root, kids[0], kids[1], kids[2], plain}) {
      n->ReleaseTree();
   }
   // The root still holds entries for the dummy, so the dummy is deleted only after the trees are
   // released.
   delete dummy;
}

TEST(XmlNotification, TextEditsAndThreadsFreeTheirNotifier)
{
   RecordingListener listener;
   ElementNode *root = Element("r", true);
   StringNode *text = static_cast<StringNode *>(Text("abc"));
   root->LinkLast(text);
   root->AddNodeListener(&listener);
   text->Append('d');
   text->SetText("xy", 2);
   FlushNotifications();
   // Both edits arrive as one event of kind 1 that gives position, characters put in and
   // characters taken out. SetText replaced all of abcd, so it reads 0/2/4, with the d from the
   // append among the four. The path is that of the parent r.
   EXPECT_EQ(listener.events, std::vector<std::string>{"1 r 0/2/4 xy"});

   /* Another thread edits the tree: its events go through its own
    * notifier and flush, which end with the thread (LeakSanitizer checks). */
   std::thread editor([&] {
      text->Insert(2, "z", 1);
      // The flush has to run on the thread that made the edit, because the events wait in that
      // thread's own notifier.
      FlushNotifications();
   });
   // Joining first makes it sound to read the listener's events here without a lock.
   editor.join();
   EXPECT_EQ(listener.events.back(), "1 r 2/1/0 xyz");
   root->ReleaseTree();
}

TEST(XmlTextNode, RandomEditsMatchAPlainString)
{
   // The fixed seed repeats the same edits on each run, so a step number printed by a failure can
   // be reached again.
   std::mt19937 random(59);
   StringNode *node = static_cast<StringNode *>(Text(""));
   std::string model;
   for (int step = 0; step < 3000; step++) {
      int32_t length = (int32_t)model.size();
      int choice = (int)(random() % 4);
      // An empty text forces an insert, since the delete and replace branches take a remainder by
      // length and would divide by zero.
      if (choice == 0 || length == 0) {
         int32_t at = (int32_t)(random() % (length + 1));
         std::string piece(random() % 15, (char)('a' + random() % 26));
         node->Insert(at, piece.data(), (int32_t)piece.size());
         model.insert(at, piece);
      } else if (choice == 1) {
         int32_t at = (int32_t)(random() % length);
         // The count stays between 1 and the characters left: with length 5 and position 3 it is 1
         // or 2. The replace branch below also allows 0, which turns the replacement into a pure
         // insert.
         int32_t count = 1 + (int32_t)(random() % (length - at));
         node->Delete(at, count);
         model.erase(at, count);
      } else if (choice == 2) {
         int32_t at = (int32_t)(random() % length);
         int32_t count = (int32_t)(random() % (length - at + 1));
         node->Replace(at, "XY", 2, count);
         model.replace(at, count, "XY");
      } else {
         node->Append((char)('0' + step % 10));
         model += (char)('0' + step % 10);
      }
      ASSERT_EQ(node->Length(), (int32_t)model.size()) << step;
      int32_t probe = model.empty() ? 0 : (int32_t)(random() % model.size());
      if (!model.empty()) {
         ASSERT_EQ(node->CharAt(probe), model[probe]) << step;
      }
   }
   String value;
   node->GetValue(value);
   EXPECT_EQ(Str(value), model);
   node->Clear();
   EXPECT_EQ(node->Length(), 0);
   // A cleared node must still accept edits, so it is filled once more before its release.
   node->Insert(0, "new", 3);
   node->GetValue(value);
   EXPECT_EQ(Str(value), "new");
   node->Release();
}

TEST(XmlTextNode, GrowthAndOwnedValues)
{
   StringNode *node = static_cast<StringNode *>(Text(""));
   EXPECT_EQ(node->GetCapacity(), 10);
   for (char c : std::string("abcdefghijk")) {
      node->Append(c);
   }
   // The eleventh character no longer fits the 10 places the node began with, and the array is
   // then 21 long.
   EXPECT_EQ(node->GetCapacity(), 21);
   String copy;
   node->GetValue(copy);
   node->Delete(0, 3);
   // The value was fetched before the delete and must keep all eleven characters while the node
   // goes on changing.
   EXPECT_EQ(Str(copy), "abcdefghijk");
   EXPECT_EQ(Written(node), "defghijk");
   node->Release();
}

TEST(XmlTextNode, NodeReaderGivesTheLeavesInOrder)
{
   ElementNode *root = Element("r");
   root->AppendChild(Text("a"));
   // An element without children gives no characters, but it must not be taken for the end of the
   // input: b still has to follow.
   root->AppendChild(Element("empty"));
   root->AppendChild(Text("b"));
   IO::Reader *reader = CreateNodeReader("tree", root);
   char buffer[8];
   std::string read;
   int32_t n;
   int guard = 0;
   // The guard ends the loop if the reader never reports its end. In that case n is still positive
   // and the check for -1 below fails instead of the test hanging.
   while ((n = reader->Read(buffer, sizeof buffer)) > 0 && guard++ < 10) {
      read.append(buffer, (size_t)n);
   }
   EXPECT_EQ(read, "ab");
   EXPECT_EQ(n, -1);
   EXPECT_STREQ(reader->GetName(), "tree");
   delete reader;

   ElementNode *lone = CreateValueNode(GetNodeType(kStaticTextNode), "v");
   reader = CreateNodeReader("lone", lone);
   n = reader->Read(buffer, sizeof buffer);
   // A negative result is turned into length 0 first, as converting it to size_t would give a huge
   // length.
   EXPECT_EQ(std::string(buffer, (size_t)(n > 0 ? n : 0)), "v");
   EXPECT_EQ(reader->Read(buffer, sizeof buffer), -1);
   delete reader;
   lone->Release();
   root->ReleaseTree();
}

} // namespace
