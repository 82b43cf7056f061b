/*
 * Turns the agent's English sentences into Arabic by matching them against a table of sentence
 * pairs with named placeholders. `shown_words` hands a message to `_arabic`, which tries it whole
 * through `_whole` and `_match` and otherwise in parts split at "; ". The values found go through
 * `_value` into the Arabic sentence, and some of them are sentences that pass through `_arabic`
 * again. Text that no template matches comes back as it was, so names, dates and numbers survive.
 * `asked_language` picks the language code that `shown_words` expects. The table is parsed once
 * and shared by later calls.
 */
#include "tally_agent/agent_words.h"

#include "support/text.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace tally_agent {

namespace {

// The English side must stay word for word what the agent writes: a
// template that no longer matches leaves its sentence in English.
const std::vector<AgentWords> TEMPLATES = {
    // The headline and the checklist.
    {"TallyPrime is not running or its gateway is off at {address}",
     "برنامج TallyPrime لا يعمل أو بوابته متوقفة على {address}"},
    {"Company '{company}' is not loaded in TallyPrime", "الشركة «{company}» غير محمّلة في TallyPrime"},
    {"Starting up", "جارٍ البدء"},
    {"No API key - enter it in Settings", "لا يوجد مفتاح API - أدخله في الإعدادات"},
    {"The platform refused the API key - check it in Settings",
     "رفضت المنصة مفتاح API - تحقّق منه في الإعدادات"},
    {"Watching - automatic sending is off", "يراقب - الإرسال التلقائي متوقف"},
    {"Your company's details are missing in Customers", "بيانات شركتك غير موجودة في العملاء"},
    {"Connected and sending", "متصل ويرسل"},
    {"TallyPrime running, its gateway on at {address}", "برنامج TallyPrime يعمل وبوابته مفعّلة على {address}"},
    {"Company '{company}' loaded in TallyPrime", "الشركة «{company}» محمّلة في TallyPrime"},
    {"Send automatically (Settings)", "الإرسال التلقائي (الإعدادات)"},
    {"Your company's address and details (Customers)", "عنوان شركتك وبياناتها (العملاء)"},
    // The API key.
    {"API key stored, not checked yet", "مفتاح API محفوظ، لم يُتحقَّق منه بعد"},
    {"API key accepted", "قبلت المنصة مفتاح API"},
    {"API key refused by the platform (HTTP {status}: {reason}) - check it in Settings",
     "رفضت المنصة مفتاح API (HTTP {status}: {reason}) - تحقّق منه في الإعدادات"},
    {"API key refused by the platform (HTTP {status}) - check it in Settings",
     "رفضت المنصة مفتاح API (HTTP {status}) - تحقّق منه في الإعدادات"},
    {"API key stored, could not be checked: {reason_words}",
     "مفتاح API محفوظ، تعذّر التحقق منه: {reason_words}"},
    {"platform unreachable: {detail}", "تعذّر الوصول إلى المنصة: {detail}"},
    // The platform's answers, with its own message or its status.
    {"The platform refused the invoice: {reason}", "رفضت المنصة الفاتورة: {reason}"},
    {"The platform refused the invoice (HTTP {status})", "رفضت المنصة الفاتورة (HTTP {status})"},
    {"The platform is busy and asked to be tried later: {reason}",
     "المنصة مشغولة وطلبت إعادة المحاولة لاحقًا: {reason}"},
    {"The platform is busy and asked to be tried later (HTTP {status})",
     "المنصة مشغولة وطلبت إعادة المحاولة لاحقًا (HTTP {status})"},
    {"The platform is unavailable for now (HTTP 503): {reason}",
     "المنصة غير متاحة حاليًا (HTTP 503): {reason}"},
    {"The platform is unavailable for now (HTTP 503)", "المنصة غير متاحة حاليًا (HTTP 503)"},
    {"The platform had a fault of its own (HTTP {code}): {reason}",
     "حدث خلل في المنصة نفسها (HTTP {code}): {reason}"},
    {"The platform had a fault of its own (HTTP {code})", "حدث خلل في المنصة نفسها (HTTP {code})"},
    {"The platform answered HTTP {code}: {reason}", "ردّت المنصة بالرمز HTTP {code}: {reason}"},
    {"The platform answered HTTP {code}", "ردّت المنصة بالرمز HTTP {code}"},
    {"the platform answered HTTP {status} without a message", "ردّت المنصة بالرمز HTTP {status} دون رسالة"},
    {"the platform answered HTTP {status} - it may already have this invoice; its transaction list is "
     "checked "
     "before anything is sent again",
     "ردّت المنصة بالرمز HTTP {status} - قد تكون الفاتورة لديها بالفعل؛ تُراجَع قائمة معاملاتها قبل أن يُعاد "
     "إرسال أي شيء"},
    {"validation failed", "لم تجتز الفاتورة تحقق المنصة"},
    {"transmission was interrupted \u2014 the platform may already have this invoice; check it with "
     "`tally_connector reconcile` before changing the voucher",
     "انقطع الإرسال \u2014 قد تكون الفاتورة لدى المنصة بالفعل؛ تحقّق من ذلك بالأمر \u2068`tally_connector "
     "reconcile`\u2069 قبل تعديل "
     "القسيمة"},
    {"not found on the platform - send it again from the window or the portal if TallyPrime's voucher is "
     "right",
     "غير موجودة على المنصة - أعد إرسالها من النافذة أو من البوابة إن كانت القسيمة في TallyPrime صحيحة"},
    {"no API key is configured - set it in the connector's settings",
     "لم يُضبط مفتاح API - اضبطه في إعدادات الموصل"},
    // The watcher.
    {"dated {date} - it will be sent on that day", "مؤرخة في {date} - تُرسل في ذلك اليوم"},
    {"detected while automatic sending was off", "رُصدت والإرسال التلقائي متوقف"},
    {"detected \u2014 auto-send disabled (set QALVO_AUTOSEND=1)",
     "رُصدت \u2014 الإرسال التلقائي معطّل (QALVO_AUTOSEND=1)"},
    {"{number} was cancelled in TallyPrime after it was sent - issue a credit note for it",
     "أُلغيت {number} في TallyPrime بعد إرسالها - أصدر إشعارًا دائنًا لها"},
    {"{number} was made optional in TallyPrime after it was sent - issue a credit note for it",
     "جُعلت {number} اختيارية في TallyPrime بعد إرسالها - أصدر إشعارًا دائنًا لها"},
    {"{number} was sent but is no longer in TallyPrime - issue a credit note for it",
     "أُرسلت {number} لكنها لم تعد في TallyPrime - أصدر إشعارًا دائنًا لها"},
    {"{number} was changed in TallyPrime after it was sent; the platform keeps the version sent on "
     "{when_words} "
     "- if the change matters, issue a credit note and a new invoice",
     "عُدّلت {number} في TallyPrime بعد إرسالها؛ تحتفظ المنصة بالنسخة المرسلة في {when_words} - إن كان "
     "التعديل مهمًا فأصدر إشعارًا دائنًا وفاتورة جديدة"},
    {"invoice number {number} was already used by the invoice sent on {when_words} ({id_words}) - invoice "
     "numbers must be unique; give this voucher a new number in TallyPrime (for example with the year in the "
     "prefix)",
     "رقم الفاتورة {number} استُخدم من قبل للفاتورة المرسلة في {when_words} ({id_words}) - يجب ألا يتكرر رقم "
     "الفاتورة؛ أعطِ هذه القسيمة رقمًا جديدًا في TallyPrime (مثلًا بإضافة السنة إلى البادئة)"},
    {"invoice number {number} is used by another {type} voucher in TallyPrime - invoice numbers must be "
     "unique; "
     "give this voucher a new number in TallyPrime",
     "رقم الفاتورة {number} مستخدم لقسيمة أخرى من نوع {type} في TallyPrime - يجب ألا يتكرر رقم الفاتورة؛ "
     "أعطِ هذه القسيمة رقمًا جديدًا في TallyPrime"},
    {"an earlier day", "يوم سابق"},
    {"no transaction id", "دون رقم معاملة"},
    {"unknown", "غير معروفة"},
    {"state write failed: {detail}", "تعذّرت كتابة ملف الحالة: {detail}"},
    {"the state could not be read - restart the connector", "تعذّرت قراءة ملف الحالة - أعد تشغيل الموصل"},
    {"running without the single-instance lock (.agent.lock cannot be taken) - another agent may be running; "
     "nothing is sent until the lock is taken",
     "يعمل دون قفل النسخة الواحدة (تعذّر أخذ \u2068.agent.lock\u2069) - قد يكون موصل آخر قيد التشغيل؛ لا يُرسل "
     "شيء حتى يُؤخذ "
     "القفل"},
    {"company '{company}' is not loaded in TallyPrime \u2014 Alt+F3 -> Select Company. Nothing can be read "
     "until "
     "it is.",
     "الشركة «{company}» غير محمّلة في TallyPrime \u2014 \u2068Alt+F3 -> Select Company\u2069. لا يمكن قراءة "
     "شيء حتى تُحمَّل."},
    {"baselined {count} existing voucher(s)", "سُجّلت القسائم الموجودة ({count}) نقطةَ بداية"},
    {"baselined {count} voucher(s) saved in accounting mode before this version read them",
     "سُجّلت نقطةَ بداية قسائم ({count}) حُفظت في وضع المحاسبة قبل أن يقرأها هذا الإصدار"},
    {"baselined {count} credit or debit note(s) without a send prefix, made before this version sent such "
     "notes",
     "سُجّلت نقطةَ بداية إشعارات دائنة أو مدينة ({count}) بلا بادئة إرسال، أُنشئت قبل أن يرسل هذا الإصدار "
     "مثلها"},
    // The data files.
    {"customers file", "ملف العملاء"},
    {"items file", "ملف ضريبة الأصناف"},
    {"{file_words} is missing; using the previous version", "{file_words} غير موجود؛ تُستخدم نسخته السابقة"},
    {"{file_words} cannot be opened; using the previous version",
     "تعذّر فتح {file_words}؛ تُستخدم نسخته السابقة"},
    {"{file_words} cannot be read; using the previous version",
     "تعذّرت قراءة {file_words}؛ تُستخدم نسخته السابقة"},
    {"{file_words} does not hold one { ... } block at its top; using the previous version",
     "لا يحوي {file_words} كتلة { ... } واحدة في أعلاه؛ تُستخدم نسخته السابقة"},
    {"{file_words} has an error at line {line}: {detail}; using the previous version",
     "في {file_words} خطأ في السطر {line}: {detail}؛ تُستخدم نسخته السابقة"},
    {"{file_words} has an error: {detail}; using the previous version",
     "في {file_words} خطأ: {detail}؛ تُستخدم نسخته السابقة"},
    // Why a voucher is held.
    {"add {customer} in Customers with its country and address", "أضف {customer} في العملاء مع بلده وعنوانه"},
    {"the voucher names no customer and is not in the company's own currency - name the customer on the "
     "voucher "
     "in TallyPrime and add it in Customers with its country and address",
     "لا تذكر القسيمة عميلًا وليست بعملة الشركة - اذكر العميل في القسيمة في TallyPrime وأضفه في العملاء مع "
     "بلده وعنوانه"},
    {"{customer} is abroad ({country}), so this sale is a zero-rated export, but the voucher charges VAT of "
     "{amount} - remove the VAT ledger from the voucher in TallyPrime",
     "{customer} خارج عُمان ({country})، فهذا البيع تصدير بنسبة صفر، لكن القسيمة تحتسب ضريبة قيمة مضافة قدرها "
     "{amount} - احذف حساب الضريبة من القسيمة في TallyPrime"},
    {"a credit note must name the invoice it corrects - add it in TallyPrime under Bill-wise Details",
     "يجب أن يذكر الإشعار الدائن الفاتورة التي يصححها - أضفها في TallyPrime تحت \u2068Bill-wise "
     "Details\u2069"},
    {"a debit note must name the invoice it corrects - add it in TallyPrime under Bill-wise Details",
     "يجب أن يذكر الإشعار المدين الفاتورة التي يصححها - أضفها في TallyPrime تحت \u2068Bill-wise "
     "Details\u2069"},
    {"a credit note must name one invoice it corrects, but it is set against {invoices} in TallyPrime - "
     "issue "
     "one note per invoice",
     "يجب أن يذكر الإشعار الدائن فاتورة واحدة يصححها، لكنه مقيّد مقابل {invoices} في TallyPrime - أصدر "
     "إشعارًا لكل فاتورة"},
    {"a debit note must name one invoice it corrects, but it is set against {invoices} in TallyPrime - issue "
     "one note per invoice",
     "يجب أن يذكر الإشعار المدين فاتورة واحدة يصححها، لكنه مقيّد مقابل {invoices} في TallyPrime - أصدر "
     "إشعارًا لكل فاتورة"},
    {"voucher has no item or income lines", "لا تحوي القسيمة أسطر أصناف أو إيرادات"},
    {"voucher has no number", "القسيمة بلا رقم"},
    {"voucher number '{number}' looks auto-assigned \u2014 the number was probably left blank; it is the OTA "
     "correlation key (TDD UUIDv5)",
     "يبدو أن رقم القسيمة «{number}» أُعطي تلقائيًا \u2014 ربما تُرك الرقم فارغًا؛ وهو مفتاح الربط لدى جهاز "
     "الضرائب (\u2068TDD UUIDv5\u2069)"},
    {"voucher has standard-rated lines but no tax ledger posting \u2014 add the VAT ledger on the row "
     "beneath "
     "the items. Refusing to assume a rate. (Zero-rated/exempt items need no tax line; set their taxability "
     "on "
     "the stock item.)",
     "في القسيمة أسطر خاضعة للنسبة الأساسية دون قيد في حساب الضريبة \u2014 أضف حساب ضريبة القيمة المضافة في "
     "السطر أسفل الأصناف. لن يُفترض أي معدل. (الأصناف بنسبة صفر أو المعفاة لا تحتاج سطر ضريبة؛ اضبط خضوعها "
     "للضريبة في صنف المخزون.)"},
    {"unit '{unit}' of item '{item}' has no unit code - add the unit with its code under \"units\" in the "
     "Item "
     "VAT file (items.json in the connector's folder)",
     "الوحدة «{unit}» للصنف «{item}» بلا رمز وحدة - أضف الوحدة ورمزها في قسم الوحدات في تبويب ضريبة "
     "الأصناف"},
    {"company has no VAT registration number", "ليس للشركة رقم تسجيل في ضريبة القيمة المضافة"},
    {"your company's VAT number '{vatin}' must be OM followed by 10 digits",
     "يجب أن يتكون الرقم الضريبي لشركتك «{vatin}» من OM تليها 10 أرقام"},
    {"the buyer's VAT number '{vatin}' must be OM followed by 10 digits",
     "يجب أن يتكون الرقم الضريبي للمشتري «{vatin}» من OM تليها 10 أرقام"},
    {"the voucher has no entry for its party '{party}', so the invoice's total cannot be checked against it",
     "ليس في القسيمة قيد لطرفها «{party}»، فلا يمكن مطابقة إجمالي الفاتورة به"},
    {"the invoice totals {invoiced} but the voucher {expected}",
     "إجمالي الفاتورة {invoiced} لكن إجمالي القسيمة {expected}"},
    {"the invoice totals {invoiced} but the voucher {expected}: {lines} is not in the invoice",
     "إجمالي الفاتورة {invoiced} لكن إجمالي القسيمة {expected}: {lines} ليس في الفاتورة"},
    {"the invoice totals {invoiced} but the voucher {expected}: {lines} are not in the invoice",
     "إجمالي الفاتورة {invoiced} لكن إجمالي القسيمة {expected}: {lines} ليست في الفاتورة"},
    {"'{line}' rounds the voucher off by {amount}, which an invoice has no place for - save the voucher "
     "without "
     "rounding in TallyPrime",
     "«{line}» يقرّب القسيمة بمقدار {amount}، ولا مكان لذلك في الفاتورة - احفظ القسيمة دون تقريب في "
     "TallyPrime"},
    {"VAT in the invoice ({invoiced}) differs from the VAT posted in TallyPrime ({posted}) - check the VAT "
     "treatment of {items} in the Item VAT tab",
     "ضريبة القيمة المضافة في الفاتورة ({invoiced}) تختلف عن الضريبة المقيدة في TallyPrime ({posted}) - راجع "
     "المعاملة الضريبية لـ {items} في تبويب ضريبة الأصناف"},
    {"VAT posted ({posted}) is {rate} % of the standard-rated lines ({net}), not {standard} % - check the "
     "VAT "
     "treatment of {items}",
     "الضريبة المقيدة ({posted}) تساوي {rate} % من الأسطر الخاضعة للنسبة الأساسية ({net})، لا {standard} % - "
     "راجع المعاملة الضريبية لـ {items}"},
    // Reading the register.
    {"voucher {number} is of type '{type}', which TallyPrime does not list as a sales type",
     "القسيمة {number} من النوع «{type}» الذي لا يعدّه TallyPrime من أنواع المبيعات"},
    {"voucher {number} is a {base}, not a sale", "القسيمة {number} من نوع {base} وليست مبيعات"},
    {"voucher {number} has no item or income lines", "لا تحوي القسيمة {number} أسطر أصناف أو إيرادات"},
    {"voucher {number} is dated outside the period read", "تاريخ القسيمة {number} خارج الفترة المقروءة"},
    {"voucher text could not be decoded - check the voucher in TallyPrime",
     "تعذّرت قراءة نص القسيمة - راجع القسيمة في TallyPrime"},
    {"voucher {number} is larger than {size} in TallyPrime's reply - open it in TallyPrime and shorten it (a "
     "long narration, thousands of lines); it is read again once it is smaller",
     "القسيمة {number} أكبر من {size} في رد TallyPrime - افتحها في TallyPrime واختصرها (شرح طويل أو آلاف "
     "الأسطر)؛ تُقرأ من جديد حين تصغر"},
    // The bridge's answers to sending and dismissing.
    {"number required", "رقم القسيمة مطلوب"},
    {"voucher '{number}' not found in Tally", "القسيمة «{number}» غير موجودة في TallyPrime"},
    {"no sales vouchers", "لا توجد قسائم مبيعات"},
    {"QALVO_API_KEY not set on the agent", "لم يُضبط مفتاح API في الموصل"},
    {"voucher {number} is already on the platform (transaction {id}); nothing was sent",
     "القسيمة {number} موجودة على المنصة بالفعل (المعاملة {id})؛ لم يُرسل شيء"},
    {"the platform's transaction list cannot show yet whether it has voucher {number}; nothing was sent - "
     "try "
     "again later",
     "لا تبيّن قائمة معاملات المنصة بعدُ إن كانت القسيمة {number} لديها؛ لم يُرسل شيء - حاول لاحقًا"},
    {"voucher {number} is being sent right now", "القسيمة {number} قيد الإرسال الآن"},
    {"voucher {number} was already sent (transaction {id_words})",
     "أُرسلت القسيمة {number} من قبل (المعاملة {id_words})"},
    {"the connector is stopping; nothing was sent", "الموصل يتوقف؛ لم يُرسل شيء"},
    {"the connector runs without its single-instance lock and another may be running; nothing was sent",
     "يعمل الموصل دون قفل النسخة الواحدة وقد يكون موصل آخر قيد التشغيل؛ لم يُرسل شيء"},
    {"the connector cannot record sends right now (state write failed); nothing was sent",
     "لا يستطيع الموصل تسجيل الإرسال الآن (تعذّرت كتابة ملف الحالة)؛ لم يُرسل شيء"},
    {"id required", "معرّف الصف مطلوب"},
    {"nothing to dismiss under that id", "لا شيء لتجاهله بهذا المعرّف"},
    {"the connector cannot record it right now (state write failed)",
     "لا يستطيع الموصل تسجيل ذلك الآن (تعذّرت كتابة ملف الحالة)"},
    // The history.
    {"Check it, then send it under Needs your attention", "راجعها ثم أرسلها من قسم «يحتاج إلى انتباهك»"},
    {"{problem_words} - correct it in TallyPrime", "{problem_words} - صحّحها في TallyPrime"},
    {"{problem_words} - correct it on the {place_tabs} tab", "{problem_words} - صحّحها في تبويب {place_tabs}"},
    {"Only the newest {count} rows are here - choose a day to export the others",
     "هنا أحدث {count} صف فقط - اختر يومًا لتصدير البقية"},
    {"the history cannot be read right now: {detail}", "لا يمكن قراءة السجل الآن: {detail}"},
    {"the page shows the history; Download CSV exports it", "تعرض الصفحة السجل؛ ويصدّره زر «تنزيل CSV»"},
};

// The window's tabs as a held voucher names them.
const std::vector<std::pair<std::string_view, std::string_view>> TABS = {
    {"Customers", "العملاء"}, {"Item VAT", "ضريبة الأصناف"}, {"Settings", "الإعدادات"}};

// U+200F, an invisible character with right-to-left direction. `_whole` puts it only before a
// sentence whose Arabic begins with a placeholder: such a value stands inside isolate marks, which
// direction guessing skips, so it gives the sentence no direction of its own.
constexpr std::string_view RIGHT_TO_LEFT_MARK = "\u200f";
// Both the split in `_parts` and the length of the step past each separator come from this text. A
// semicolon without a space after it does not split a message.
constexpr std::string_view PART_SEPARATOR = "; ";
constexpr std::string_view ARABIC_PART_SEPARATOR = "\u061b ";  // the Arabic semicolon

// One stretch of a parsed template. The pieces in order make up the template again, with the
// braces of the placeholders dropped.
struct Piece {
  std::string text;  // the literal text, or the placeholder's name
  bool placeholder = false;
};

// A placeholder's name has only lowercase ASCII letters and underscores. A template that used a
// digit or a capital between braces, such as {line2}, would have it read as literal text and would
// then match only that very text.
bool _name_char(char c) {
  return (c >= 'a' && c <= 'z') || c == '_';
}

// Splits a template into literals and placeholders. "dated {date} - it" gives the literal "dated
// ", the placeholder "date" and the literal " - it". A brace that opens no valid name stays
// literal, which the template with "{ ... }" in its sentence relies on: the space after the brace
// is no name character. An empty "{}" stays literal too. Neighbouring literal text is gathered
// into one piece, and no empty literal is ever stored.
std::vector<Piece> _pieces(std::string_view text) {
  std::vector<Piece> pieces;
  std::string literal;
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '{') {
      std::size_t end = at + 1;
      while (end < text.size() && _name_char(text[end])) ++end;
      if (end < text.size() && text[end] == '}' && end > at + 1) {
        if (!literal.empty()) pieces.push_back({std::move(literal), false});
        // A string that was moved from has no defined content, so it is emptied before the next
        // literal is gathered in it.
        literal.clear();
        pieces.push_back({std::string(text.substr(at + 1, end - at - 1)), true});
        at = end + 1;
        continue;
      }
    }
    // Going byte by byte is right for the Arabic side as well: in UTF-8 each byte of a character
    // beyond ASCII is 0x80 or above, so none can be taken for a brace or a name character.
    literal += text[at++];
  }
  if (!literal.empty()) pieces.push_back({std::move(literal), false});
  return pieces;
}

// Both sides of one table entry. The placeholders are tied together by name alone, so a name has
// to be spelled the same on both sides: one that stands only on the Arabic side is left out of the
// sentence.
struct Template {
  std::vector<Piece> english;
  std::vector<Piece> arabic;
  std::size_t literal_size = 0;  // how specific it is
};

// Parsed on the first call and constant from then on. The vector never changes afterwards, so
// `_whole` may keep a pointer to one of its elements while it looks through the rest.
const std::vector<Template>& _templates() {
  static const std::vector<Template> parsed = [] {
    std::vector<Template> all;
    for (const AgentWords& words : TEMPLATES) {
      Template t{_pieces(words.english), _pieces(words.arabic), 0};
      // Counts the bytes of the English literals only, as `_whole` compares matches against
      // English messages. "The platform answered HTTP {code}" has 27 of them, and "The platform
      // answered HTTP {code}: {reason}" has 29 with the ": " between its placeholders.
      for (const Piece& piece : t.english)
        if (!piece.placeholder) t.literal_size += piece.text.size();
      all.push_back(std::move(t));
    }
    return all;
  }();
  return parsed;
}

using Values = std::vector<std::pair<std::string, std::string_view>>;

// Whether `message` from `at` on is pieces[i...]; the placeholders' values
// are pushed onto `values`. A placeholder takes the shortest text after
// which the rest still matches.
bool _match(const std::vector<Piece>& pieces, std::size_t i, std::string_view message, std::size_t at,
            Values& values) {
  // The message has to end where the pieces end. Otherwise a short template would match the
  // beginning of a longer sentence and the rest of it would be lost.
  if (i == pieces.size()) return at == message.size();
  const Piece& piece = pieces[i];
  // `at` never exceeds the message's size, since it only moves past text that was found there, so
  // `substr` cannot throw. When less text is left than the literal needs, `substr` returns a
  // shorter view and the comparison fails.
  if (!piece.placeholder)
    return message.substr(at, piece.text.size()) == piece.text &&
           _match(pieces, i + 1, message, at + piece.text.size(), values);
  // A placeholder at the end has no literal to stop it and takes all that is left, which may be
  // nothing or may hold "; ".
  if (i + 1 == pieces.size()) {
    values.emplace_back(piece.text, message.substr(at));
    return true;
  }
  const std::string& next = pieces[i + 1].text;  // a literal: templates never put two names together
  // Tries each place where the following literal occurs, nearest first. With "{problem_words} -
  // correct it in TallyPrime" and a problem that itself holds " - correct it in TallyPrime", the
  // first hit leaves text over at the end, so the search goes on one byte after that hit and
  // succeeds at the last one. The search begins at `at` itself, so a value may be empty.
  for (std::size_t end = message.find(next, at); end != std::string_view::npos;
       end = message.find(next, end + 1)) {
    values.emplace_back(piece.text, message.substr(at, end - at));
    if (_match(pieces, i + 1, message, end, values)) return true;
    // Every call that returns false leaves `values` as it found it, so the last element here is
    // the one pushed two lines above.
    values.pop_back();
  }
  return false;
}

bool _ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Translates a list of tab names joined by ", ", one name at a time: "Customers, Item VAT" becomes
// the two Arabic names with an Arabic comma between them. A name that is not in `TABS` is kept as
// it is.
std::string _tabs(std::string_view names) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = names.find(", ", start);
    const std::string_view name =
        names.substr(start, comma == std::string_view::npos ? comma : comma - start);
    std::string_view shown = name;
    for (const auto& [english, arabic] : TABS)
      if (name == english) shown = arabic;
    out += std::string(out.empty() ? "" : "\u060c ") + std::string(shown);  // the Arabic comma
    if (comma == std::string_view::npos) return out;
    start = comma + 2;
  }
}

std::string _arabic(std::string_view message);

// The end of a placeholder's name decides what becomes of its value. A "words" value is a sentence
// of the agent and is translated in its turn: in "voucher has no number - correct it in
// TallyPrime" the `problem_words` are "voucher has no number", which has a template of its own.
// This recursion ends because the literal text around such a placeholder makes the value shorter
// than the message. A template that was nothing but a "words" placeholder would match its own
// value without end.
std::string _value(const std::string& name, std::string_view value) {
  if (_ends_with(name, "words")) return isolated(_arabic(value));
  if (_ends_with(name, "tabs")) return _tabs(value);
  return isolated(value);
}

// The Arabic of a message one template matches whole.
std::optional<std::string> _whole(std::string_view message) {
  // Points into the parsed table. The values beside it are views into `message`, so they are good
  // only as long as the caller's text is.
  const Template* best = nullptr;
  Values best_values;
  for (const Template& t : _templates()) {
    // The template with the most literal text wins, and of two equal ones the earlier in the
    // table. "The platform answered HTTP 500: busy" matches the template with 27 literal bytes,
    // with "500: busy" as its code, and also the one with 29, with "500" and "busy" apart. The
    // second is kept, in whichever order the two stand. A template that could not win is skipped
    // before the costlier match.
    if (best && t.literal_size <= best->literal_size) continue;
    Values values;
    if (_match(t.english, 0, message, 0, values)) {
      best = &t;
      best_values = std::move(values);
    }
  }
  if (!best) return std::nullopt;
  std::string out;
  for (const Piece& piece : best->arabic) {
    if (!piece.placeholder) {
      out += piece.text;
      continue;
    }
    // Values are looked up by name, not by position, so the Arabic sentence may put its
    // placeholders in another order than the English one, or leave one out.
    for (const auto& [name, value] : best_values)
      if (name == piece.text) {
        out += _value(name, value);
        break;
      }
  }
  // A sentence that begins with a name is still Arabic: a right-to-left
  // mark says so to what guesses a text's direction from its first letter
  // (a page's dir="auto", a spreadsheet).
  if (!best->arabic.empty() && best->arabic.front().placeholder) out.insert(0, RIGHT_TO_LEFT_MARK);
  return out;
}

// The parts are views into `message` in their order, not copies. `_arabic` relies on that when it
// joins neighbours again. There is always at least one part, and a message without the separator
// is that part.
std::vector<std::string_view> _parts(std::string_view message) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = message.find(PART_SEPARATOR, start)) != std::string_view::npos;
       start = at + PART_SEPARATOR.size())
    parts.push_back(message.substr(start, at - start));
  parts.push_back(message.substr(start));
  return parts;
}

// The whole message goes first, as a sentence may hold the separator itself and must not be cut
// there. Only when no template takes it is it treated as several sentences in a row.
std::string _arabic(std::string_view message) {
  if (std::optional<std::string> whole = _whole(message)) return *whole;
  const std::vector<std::string_view> parts = _parts(message);
  // The single part is the message that was just tried, so trying it again could find nothing.
  // Plain values such as a date in `when_words` leave here unchanged.
  if (parts.size() == 1) return std::string(message);
  // Parts run together as long as a template takes them: a sentence may
  // hold "; " itself.
  std::string out;
  for (std::size_t first = 0; first < parts.size();) {
    // What holds when no run that starts at this part matches: the part is shown as it stands, and
    // the next round starts at the part after it, so the loop always moves on.
    std::size_t taken = 1;
    std::string shown(parts[first]);
    // Longest run first. Take "voucher has no number; invoice number 7 is used by another Sales
    // voucher in TallyPrime - invoice numbers must be unique; give this voucher a new number in
    // TallyPrime", which has three parts. From the first part, runs of three and two match nothing
    // and a run of one does. From the second, the run of two matches a single template, so the ";
    // " inside that sentence is not taken for a boundary.
    for (std::size_t last = parts.size(); last > first; --last) {
      // The run is one view from the start of its first part to the end of its last. That takes in
      // the separators between them unchanged, without building a new string.
      const char* begin = parts[first].data();
      const std::string_view joined(
          begin, static_cast<std::size_t>(parts[last - 1].data() + parts[last - 1].size() - begin));
      if (std::optional<std::string> matched = _whole(joined)) {
        shown = std::move(*matched);
        taken = last - first;
        break;
      }
    }
    out += std::string(out.empty() ? "" : ARABIC_PART_SEPARATOR) + shown;
    first += taken;
  }
  return out;
}

// The weight of `language` in an Accept-Language header: its q, 0 when it
// is not named (nor "*").
double _weight(std::string_view header, std::string_view language) {
  // The highest q of the matching ranges counts, not the first or the last: "ar;q=0.3,
  // ar-OM;q=0.7" gives 0.7 for "ar".
  double weight = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = header.find(',', start);
    // Lowercased because language tags and the "q" are compared without regard to case. `language`
    // itself has to be passed in lowercase.
    const std::string range = support::to_lower_ascii(
        support::trim(header.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    const std::size_t semicolon = range.find(';');
    const std::string tag = support::trim(range.substr(0, semicolon));
    // A range without a q counts fully, as HTTP defines it.
    double q = 1;
    if (semicolon != std::string::npos) {
      // Searched from the semicolon on, so that nothing in the tag is read as a weight. `strtod`
      // stops at the first character that is no part of a number, and gives 0 when there is no
      // number at all.
      const std::size_t at = range.find("q=", semicolon);
      if (at != std::string::npos) q = std::strtod(range.c_str() + at + 2, nullptr);
    }
    // A regional tag counts for its language: "ar-OM" is lowercased to "ar-om" and starts with
    // "ar-". The hyphen is needed, or a longer tag that merely begins with the same two letters
    // would count as well.
    if (tag == language || support::starts_with(tag, std::string(language) + "-"))
      weight = std::max(weight, q);
    if (comma == std::string_view::npos) return weight;
    start = comma + 1;
  }
}

}  // namespace

// The pairs as written, with their placeholders still in braces. The reference stays good for as
// long as the program runs.
const std::vector<AgentWords>& agent_words() {
  return TEMPLATES;
}

// Only the exact code "ar" leads to a translation; any other language gets the English text.
// `asked_language` returns codes in this form.
std::string shown_words(std::string_view message, std::string_view language) {
  if (language != "ar" || message.empty()) return std::string(message);
  return _arabic(message);
}

// Arabic has to be wanted more than English. "ar-OM;q=0.9, en;q=0.8" gives "ar", while "en, ar"
// weighs both at 1 and gives "en", as the order in the header does not count. An empty header, or
// one that names neither language, gives "en" too.
std::string asked_language(std::string_view accept_language) {
  const double arabic = _weight(accept_language, "ar");
  return arabic > 0 && arabic > _weight(accept_language, "en") ? "ar" : "en";
}

// Wraps a text in U+2068 and U+2069, the Unicode marks for an isolate with a direction of its own.
// Without them a Latin name or a number within an Arabic sentence could change places with the
// punctuation beside it. An empty text gets no marks, so an empty value leaves nothing behind.
std::string isolated(std::string_view text) {
  if (text.empty()) return {};
  return "\u2068" + std::string(text) + "\u2069";
}

}  // namespace tally_agent
