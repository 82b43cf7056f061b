<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ar_OM" sourcelanguage="en_GB">
<context>
    <name>Words</name>
    <message>
        <source>the platform answered HTTP %1</source>
        <translation>ردّت المنصة بالرمز HTTP %1</translation>
    </message>
    <message>
        <source>no reason given</source>
        <translation>دون ذكر سبب</translation>
    </message>
    <message>
        <source>the connector answered HTTP %1</source>
        <translation>ردّ الموصل بالرمز HTTP %1</translation>
    </message>
</context>
<context>
    <name>agent_ui</name>
    <message>
        <source>%1 could not be read (%2). It was left as it is, so nothing in it is lost: correct it or move it away, then try again.</source>
        <translation>تعذّرت قراءة %1 (%2). تُرك كما هو، فلم يضِع منه شيء: صحّحه أو انقله إلى مكان آخر، ثم حاول مرة أخرى.</translation>
    </message>
    <message>
        <source>Could not write %1: %2</source>
        <translation>تعذّرت كتابة %1: %2</translation>
    </message>
    <message>
        <source>Could not create the folder %1: %2</source>
        <translation>تعذّر إنشاء المجلد %1: %2</translation>
    </message>
    <message>
        <source>Could not replace %1: %2</source>
        <translation>تعذّر استبدال %1: %2</translation>
    </message>
    <message>
        <source>My company</source>
        <translation>شركتي</translation>
    </message>
    <message>
        <source>Customer</source>
        <translation>عميل</translation>
    </message>
    <message>
        <source>Name in TallyPrime</source>
        <translation>الاسم في TallyPrime</translation>
    </message>
    <message>
        <source>CR / tax number</source>
        <translation>السجل التجاري / الرقم الضريبي</translation>
    </message>
    <message>
        <source>Number type</source>
        <translation>نوع الرقم</translation>
    </message>
    <message>
        <source>Logo (my company only)</source>
        <translation>الشعار (لشركتي فقط)</translation>
    </message>
    <message>
        <source>Stock item in TallyPrime</source>
        <translation>صنف المخزون في TallyPrime</translation>
    </message>
    <message>
        <source>VAT treatment</source>
        <translation>المعاملة الضريبية</translation>
    </message>
    <message>
        <source>Exemption code</source>
        <translation>رمز الإعفاء</translation>
    </message>
    <message>
        <source>Country code</source>
        <translation>رمز الدولة</translation>
    </message>
    <message>
        <source>Use the two-letter country code, e.g. OM for Oman or CN for China.</source>
        <translation>اكتب رمز الدولة من حرفين، مثل OM لسلطنة عُمان أو CN للصين.</translation>
    </message>
    <message>
        <source>Exemption code required</source>
        <translation>رمز الإعفاء مطلوب</translation>
    </message>
    <message>
        <source>Addresses for your own company and your customers. TallyPrime cannot supply these, and they appear on the invoice.
Country matters: anything other than OM makes every invoice to that customer a zero-rated export.</source>
        <translation>عناوين شركتك وعملائك. لا يستطيع TallyPrime تقديمها، وهي تظهر في الفاتورة.
الدولة مهمة: أي دولة غير OM تجعل كل فاتورة لذلك العميل تصديرًا خاضعًا للنسبة الصفرية.</translation>
    </message>
    <message>
        <source>Type</source>
        <translation>النوع</translation>
    </message>
    <message>
        <source>City</source>
        <translation>المدينة</translation>
    </message>
    <message>
        <source>Country</source>
        <translation>الدولة</translation>
    </message>
    <message>
        <source>CR / other id</source>
        <translation>السجل التجاري / رقم آخر</translation>
    </message>
    <message>
        <source>Add customer</source>
        <translation>إضافة عميل</translation>
    </message>
    <message>
        <source>Edit</source>
        <translation>تعديل</translation>
    </message>
    <message>
        <source>Remove</source>
        <translation>حذف</translation>
    </message>
    <message>
        <source>Nothing selected</source>
        <translation>لم يُحدَّد شيء</translation>
    </message>
    <message>
        <source>Select a row to edit.</source>
        <translation>حدّد صفًّا لتعديله.</translation>
    </message>
    <message>
        <source>Could not save</source>
        <translation>تعذّر الحفظ</translation>
    </message>
    <message>
        <source>Customer saved.</source>
        <translation>حُفظ العميل.</translation>
    </message>
    <message>
        <source>Cannot remove</source>
        <translation>لا يمكن الحذف</translation>
    </message>
    <message>
        <source>Your own company details are required on every invoice.</source>
        <translation>بيانات شركتك مطلوبة في كل فاتورة.</translation>
    </message>
    <message>
        <source>Remove %1?</source>
        <translation>حذف %1؟</translation>
    </message>
    <message>
        <source>Customer removed.</source>
        <translation>حُذف العميل.</translation>
    </message>
    <message>
        <source>How each stock item is taxed when sold in Oman. TallyPrime does not expose this over its gateway, so it is set here.
Anything not listed is treated as standard-rated, which is the safe assumption. A sale to a customer abroad is a zero-rated export whatever is set here.</source>
        <translation>كيف تُفرض الضريبة على كل صنف مخزون عند بيعه في عُمان. لا يتيح TallyPrime ذلك عبر بوابته، لذا يُضبط هنا.
أي صنف غير مدرج يُعامَل على أنه خاضع للنسبة الأساسية، وهو الافتراض الآمن. البيع لعميل في الخارج تصدير خاضع للنسبة الصفرية أيًّا كان ما يُضبط هنا.</translation>
    </message>
    <message>
        <source>Add item</source>
        <translation>إضافة صنف</translation>
    </message>
    <message>
        <source>Stock item VAT treatment</source>
        <translation>المعاملة الضريبية لصنف المخزون</translation>
    </message>
    <message>
        <source>Item saved.</source>
        <translation>حُفظ الصنف.</translation>
    </message>
    <message>
        <source>Remove %1?

It will then be treated as standard-rated.</source>
        <translation>حذف %1؟

سيُعامَل بعدها على أنه خاضع للنسبة الأساسية.</translation>
    </message>
    <message>
        <source>Item removed.</source>
        <translation>حُذف الصنف.</translation>
    </message>
    <message>
        <source>Save</source>
        <translation>حفظ</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>إلغاء</translation>
    </message>
    <message>
        <source>Required</source>
        <translation>حقول مطلوبة</translation>
    </message>
    <message>
        <source>Please fill in every required field.</source>
        <translation>يُرجى تعبئة كل الحقول المطلوبة.</translation>
    </message>
    <message>
        <source>Day</source>
        <translation>اليوم</translation>
    </message>
    <message>
        <source>All results</source>
        <translation>كل النتائج</translation>
    </message>
    <message>
        <source>Invoice number or customer</source>
        <translation>رقم الفاتورة أو العميل</translation>
    </message>
    <message>
        <source>Show</source>
        <translation>عرض</translation>
    </message>
    <message>
        <source>Result</source>
        <translation>النتيجة</translation>
    </message>
    <message>
        <source>Show older</source>
        <translation>عرض الأقدم</translation>
    </message>
    <message>
        <source>Refresh</source>
        <translation>تحديث</translation>
    </message>
    <message>
        <source>Export CSV…</source>
        <translation>تصدير CSV…</translation>
    </message>
    <message>
        <source>Reading the history…</source>
        <translation>جارٍ قراءة السجل…</translation>
    </message>
    <message>
        <source>The history could not be read: %1</source>
        <translation>تعذّرت قراءة السجل: %1</translation>
    </message>
    <message>
        <source>Nothing kept for this choice.</source>
        <translation>لا يوجد ما يطابق هذا الاختيار.</translation>
    </message>
    <message>
        <source>The newest %1 rows. Show older for more.</source>
        <translation>أحدث %1 صفًّا. اضغط «عرض الأقدم» للمزيد.</translation>
    </message>
    <message>
        <source>%1 row(s).</source>
        <translation>عدد الصفوف: %1.</translation>
    </message>
    <message>
        <source>Export CSV</source>
        <translation>تصدير CSV</translation>
    </message>
    <message>
        <source>CSV files (*.csv)</source>
        <translation>ملفات CSV (*.csv)</translation>
    </message>
    <message>
        <source>History</source>
        <translation>السجل</translation>
    </message>
    <message>
        <source>Nothing was exported: %1</source>
        <translation>لم يُصدَّر شيء: %1</translation>
    </message>
    <message>
        <source>%1 could not be written: %2</source>
        <translation>تعذّرت كتابة %1: %2</translation>
    </message>
    <message>
        <source>Saved %1, but only with the newest rows: choose a day to export the others.</source>
        <translation>حُفظ %1، لكن بأحدث الصفوف فقط: اختر يومًا لتصدير الباقي.</translation>
    </message>
    <message>
        <source>Saved %1.</source>
        <translation>حُفظ %1.</translation>
    </message>
    <message>
        <source>Check TallyPrime every</source>
        <translation>فحص TallyPrime كل</translation>
    </message>
    <message>
        <source>Enter a whole number of seconds, for example 5.</source>
        <translation>أدخل عددًا صحيحًا من الثواني، مثل 5.</translation>
    </message>
    <message>
        <source>TallyPrime company</source>
        <translation>الشركة في TallyPrime</translation>
    </message>
    <message>
        <source>The company name is required, and must match TallyPrime exactly.</source>
        <translation>اسم الشركة مطلوب، ويجب أن يطابق ما في TallyPrime تمامًا.</translation>
    </message>
    <message>
        <source>Settings were not saved.

%1</source>
        <translation>لم تُحفظ الإعدادات.

%1</translation>
    </message>
    <message>
        <source>Exactly as TallyPrime shows it, including any “&amp;”.</source>
        <translation>كما يظهر في TallyPrime تمامًا، بما في ذلك أي «&amp;».</translation>
    </message>
    <message>
        <source>Qalvo API key</source>
        <translation>مفتاح واجهة Qalvo (API)</translation>
    </message>
    <message>
        <source>Leave blank to keep the key already stored.</source>
        <translation>اتركه فارغًا للإبقاء على المفتاح المحفوظ.</translation>
    </message>
    <message>
        <source>Invoice numbers starting with</source>
        <translation>أرقام الفواتير التي تبدأ بـ</translation>
    </message>
    <message>
        <source>Comma separated. Only these are sent, e.g. ZRS-, INV-</source>
        <translation>مفصولة بفواصل. لا يُرسل غيرها، مثل ZRS-, INV-</translation>
    </message>
    <message>
        <source>Seconds.</source>
        <translation>بالثواني.</translation>
    </message>
    <message>
        <source>TallyPrime address</source>
        <translation>عنوان TallyPrime</translation>
    </message>
    <message>
        <source>Change only if Tally runs on another machine.</source>
        <translation>لا تغيّره إلا إذا كان Tally يعمل على جهاز آخر.</translation>
    </message>
    <message>
        <source>As Windows is set</source>
        <translation>حسب لغة Windows</translation>
    </message>
    <message>
        <source>Language</source>
        <translation>اللغة</translation>
    </message>
    <message>
        <source>Used from the next time this window opens.</source>
        <translation>تُطبَّق عند فتح هذه النافذة في المرة القادمة.</translation>
    </message>
    <message>
        <source>Send invoices to Qalvo automatically</source>
        <translation>إرسال الفواتير إلى Qalvo تلقائيًا</translation>
    </message>
    <message>
        <source>Save settings</source>
        <translation>حفظ الإعدادات</translation>
    </message>
    <message>
        <source>Reload</source>
        <translation>إعادة التحميل</translation>
    </message>
    <message>
        <source>Settings saved.</source>
        <translation>حُفظت الإعدادات.</translation>
    </message>
    <message>
        <source>Saved</source>
        <translation>تم الحفظ</translation>
    </message>
    <message>
        <source>

They will be used the next time the connector starts.</source>
        <translation>

ستُستخدم عند التشغيل القادم للموصل.</translation>
    </message>
    <message>
        <source>

The connector needs to restart to use them. Restart now?</source>
        <translation>

يحتاج الموصل إلى إعادة التشغيل لاستخدامها. هل تريد إعادة تشغيله الآن؟</translation>
    </message>
    <message>
        <source>Tally gateway</source>
        <translation>بوابة Tally</translation>
    </message>
    <message>
        <source>Qalvo platform</source>
        <translation>منصة Qalvo</translation>
    </message>
    <message>
        <source>API key</source>
        <translation>مفتاح الواجهة (API)</translation>
    </message>
    <message>
        <source>Checks every</source>
        <translation>يفحص كل</translation>
    </message>
    <message>
        <source>Invoice numbers sent</source>
        <translation>أرقام الفواتير المرسلة</translation>
    </message>
    <message>
        <source>Send automatically</source>
        <translation>الإرسال التلقائي</translation>
    </message>
    <message>
        <source>Sent this session</source>
        <translation>أُرسل في هذه الجلسة</translation>
    </message>
    <message>
        <source>Held back</source>
        <translation>معلّقة</translation>
    </message>
    <message>
        <source>Invoices tracked</source>
        <translation>الفواتير المتابَعة</translation>
    </message>
    <message>
        <source>Last checked</source>
        <translation>آخر فحص</translation>
    </message>
    <message>
        <source>The connector is not running, so nothing is being sent to Qalvo. Invoices stay in TallyPrime and are picked up when it starts again – nothing is lost.</source>
        <translation>الموصل متوقف، فلا يُرسل شيء إلى Qalvo. تبقى الفواتير في TallyPrime وتُلتقط عند تشغيله مرة أخرى – لا يضيع شيء.</translation>
    </message>
    <message>
        <source>recorded</source>
        <translation>سُجّلت</translation>
    </message>
    <message>
        <source>detected</source>
        <translation>رُصدت</translation>
    </message>
    <message>
        <source>sent</source>
        <translation>أُرسلت</translation>
    </message>
    <message>
        <source>held</source>
        <translation>معلّقة</translation>
    </message>
    <message>
        <source>nothing - tried again automatically</source>
        <translation>لا شيء – تُعاد المحاولة تلقائيًا</translation>
    </message>
    <message>
        <source>nothing - the connector checks whether the platform has it</source>
        <translation>لا شيء – يتحقق الموصل هل وصلت إلى المنصة</translation>
    </message>
    <message>
        <source>in TallyPrime</source>
        <translation>في TallyPrime</translation>
    </message>
    <message>
        <source>, </source>
        <translation>، </translation>
    </message>
    <message>
        <source>%1 tab</source>
        <translation>تبويب %1</translation>
    </message>
    <message>
        <source>Checking…</source>
        <translation>جارٍ التحقق…</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>الحالة</translation>
    </message>
    <message>
        <source>Activity</source>
        <translation>النشاط</translation>
    </message>
    <message>
        <source>Needs your attention</source>
        <translation>يحتاج إلى انتباهك</translation>
    </message>
    <message>
        <source>Invoice</source>
        <translation>الفاتورة</translation>
    </message>
    <message>
        <source>What to correct</source>
        <translation>ما يجب تصحيحه</translation>
    </message>
    <message>
        <source>Where to fix</source>
        <translation>مكان التصحيح</translation>
    </message>
    <message>
        <source>Since</source>
        <translation>منذ</translation>
    </message>
    <message>
        <source>Recent activity</source>
        <translation>النشاط الأخير</translation>
    </message>
    <message>
        <source>Detail</source>
        <translation>التفاصيل</translation>
    </message>
    <message>
        <source>Anything held back stays in TallyPrime. Correct it where “Where to fix” says and the connector tries it again; “Send again” is only for an invoice whose sending was interrupted.</source>
        <translation>كل ما عُلّق يبقى في TallyPrime. صحّحه حيث يشير «مكان التصحيح» وسيعيد الموصل المحاولة؛ «إعادة الإرسال» فقط لفاتورة انقطع إرسالها.</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>الإعدادات</translation>
    </message>
    <message>
        <source>Customers</source>
        <translation>العملاء</translation>
    </message>
    <message>
        <source>Item VAT</source>
        <translation>ضريبة الأصناف</translation>
    </message>
    <message>
        <source>Log</source>
        <translation>سجل التشغيل</translation>
    </message>
    <message>
        <source>Stop connector</source>
        <translation>إيقاف الموصل</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>إغلاق</translation>
    </message>
    <message>
        <source>Not running</source>
        <translation>متوقف</translation>
    </message>
    <message>
        <source>Start connector</source>
        <translation>تشغيل الموصل</translation>
    </message>
    <message>
        <source>Connected and watching</source>
        <translation>متصل ويراقب</translation>
    </message>
    <message>
        <source>Running – TallyPrime not ready</source>
        <translation>يعمل – TallyPrime غير جاهز</translation>
    </message>
    <message>
        <source>Starting up</source>
        <translation>جارٍ البدء</translation>
    </message>
    <message>
        <source>Updates every %1 seconds</source>
        <translation>يُحدَّث كل %1 ثوانٍ</translation>
    </message>
    <message>
        <source>NOT SET</source>
        <translation>غير مضبوط</translation>
    </message>
    <message>
        <source>stored</source>
        <translation>محفوظ</translation>
    </message>
    <message>
        <source>%1 seconds</source>
        <translation>%1 ثانية</translation>
    </message>
    <message>
        <source>yes</source>
        <translation>نعم</translation>
    </message>
    <message>
        <source>no</source>
        <translation>لا</translation>
    </message>
    <message>
        <source>not yet</source>
        <translation>ليس بعد</translation>
    </message>
    <message>
        <source>Needs attention: %1</source>
        <translation>يحتاج إلى انتباه: %1</translation>
    </message>
    <message>
        <source>TallyPrime is busy (reading the voucher register)</source>
        <translation>TallyPrime مشغول (يقرأ سجل القسائم)</translation>
    </message>
    <message>
        <source>Before invoices can be sent</source>
        <translation>قبل أن يمكن إرسال الفواتير</translation>
    </message>
    <message>
        <source>%1 attempt(s); %2</source>
        <translation>عدد المحاولات: %1؛ %2</translation>
    </message>
    <message>
        <source>tried again automatically</source>
        <translation>تُعاد المحاولة تلقائيًا</translation>
    </message>
    <message>
        <source>waits for you</source>
        <translation>بانتظارك</translation>
    </message>
    <message>
        <source>Nothing is held back.</source>
        <translation>لا شيء معلّق.</translation>
    </message>
    <message>
        <source>Send again</source>
        <translation>إعادة الإرسال</translation>
    </message>
    <message>
        <source>Send</source>
        <translation>إرسال</translation>
    </message>
    <message>
        <source>Dismiss</source>
        <translation>تجاهل</translation>
    </message>
    <message>
        <source>Send %1 again?

The platform&apos;s transaction list does not show it.</source>
        <translation>إعادة إرسال %1؟

لا تظهر في قائمة معاملات المنصة.</translation>
    </message>
    <message>
        <source>Send %1 to the platform now?</source>
        <translation>إرسال %1 إلى المنصة الآن؟</translation>
    </message>
    <message>
        <source>Sending %1…</source>
        <translation>جارٍ إرسال %1…</translation>
    </message>
    <message>
        <source>Dismiss this notice? It is not shown again.</source>
        <translation>تجاهل هذا التنبيه؟ لن يظهر مرة أخرى.</translation>
    </message>
    <message>
        <source>Dismissing…</source>
        <translation>جارٍ التجاهل…</translation>
    </message>
    <message>
        <source>Stop the connector? Nothing is sent to Qalvo until it is started again.</source>
        <translation>إيقاف الموصل؟ لن يُرسل شيء إلى Qalvo حتى يُشغَّل مرة أخرى.</translation>
    </message>
    <message>
        <source>Stopping…</source>
        <translation>جارٍ الإيقاف…</translation>
    </message>
    <message>
        <source>Starting…</source>
        <translation>جارٍ التشغيل…</translation>
    </message>
    <message>
        <source>No log file yet.</source>
        <translation>لا يوجد ملف سجل بعد.</translation>
    </message>
    <message>
        <source>Nothing logged yet.</source>
        <translation>لم يُسجَّل شيء بعد.</translation>
    </message>
    <message>
        <source>Yes</source>
        <translation>نعم</translation>
    </message>
    <message>
        <source>No</source>
        <translation>لا</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>موافق</translation>
    </message>
    <message>
        <source>The status window could not open.

%1

The connector itself is unaffected. See:
%2</source>
        <translation>تعذّر فتح نافذة الحالة.

%1

الموصل نفسه لم يتأثر. راجع:
%2</translation>
    </message>
    <message>
        <source>Street</source>
        <translation>الشارع</translation>
    </message>
    <message>
        <source>Street (line 2)</source>
        <translation>الشارع (السطر 2)</translation>
    </message>
    <message>
        <source>Region / Governorate</source>
        <translation>المنطقة / المحافظة</translation>
    </message>
    <message>
        <source>Postal code</source>
        <translation>الرمز البريدي</translation>
    </message>
    <message>
        <source>Date and time</source>
        <translation>التاريخ والوقت</translation>
    </message>
    <message>
        <source>Amount (OMR)</source>
        <translation>المبلغ (ر.ع.)</translation>
    </message>
    <message>
        <source>VAT (OMR)</source>
        <translation>الضريبة (ر.ع.)</translation>
    </message>
    <message>
        <source>Transaction</source>
        <translation>المعاملة</translation>
    </message>
    <message>
        <source>What to do</source>
        <translation>الإجراء المطلوب</translation>
    </message>
    <message>
        <source>An API key is stored.</source>
        <translation>مفتاح الواجهة محفوظ.</translation>
    </message>
    <message>
        <source>No API key stored yet – nothing can be sent until one is entered.</source>
        <translation>لم يُحفظ مفتاح واجهة بعد – لا يمكن إرسال شيء حتى يُدخَل.</translation>
    </message>
    <message>
        <source>Restart the connector to use the saved changes.</source>
        <translation>أعد تشغيل الموصل لاستخدام التغييرات المحفوظة.</translation>
    </message>
    <message>
        <source>%1 was sent.</source>
        <translation>أُرسلت %1.</translation>
    </message>
    <message>
        <source>%1 was not sent: %2</source>
        <translation>لم تُرسل %1: %2</translation>
    </message>
    <message>
        <source>%1 was not sent: the connector did not answer (%2)</source>
        <translation>لم تُرسل %1: لم يردّ الموصل (%2)</translation>
    </message>
    <message>
        <source>Dismissed.</source>
        <translation>تم التجاهل.</translation>
    </message>
    <message>
        <source>Not dismissed: %1</source>
        <translation>لم يُتجاهل: %1</translation>
    </message>
    <message>
        <source>Not dismissed: the connector did not answer (%1)</source>
        <translation>لم يُتجاهل: لم يردّ الموصل (%1)</translation>
    </message>
    <message>
        <source>the connector is not running or did not answer in time</source>
        <translation>الموصل متوقف أو لم يردّ في الوقت المحدد</translation>
    </message>
    <message>
        <source>the connector&apos;s answer could not be read</source>
        <translation>تعذّرت قراءة ردّ الموصل</translation>
    </message>
    <message>
        <source>Basic food items on the zero-rated list</source>
        <translation>المواد الغذائية الأساسية الواردة في قائمة النسبة الصفرية</translation>
    </message>
    <message>
        <source>Medicines and medical equipment on the zero-rated list</source>
        <translation>الأدوية والمعدات الطبية الواردة في قائمة النسبة الصفرية</translation>
    </message>
    <message>
        <source>Investment gold, silver and platinum</source>
        <translation>الذهب والفضة والبلاتين الاستثماري</translation>
    </message>
    <message>
        <source>International and intra-GCC transport of goods or passengers</source>
        <translation>النقل الدولي وبين دول مجلس التعاون للبضائع أو الركاب</translation>
    </message>
    <message>
        <source>Services related to international and intra-GCC transport</source>
        <translation>الخدمات المرتبطة بالنقل الدولي وبين دول مجلس التعاون</translation>
    </message>
    <message>
        <source>Qualifying means of transport by air, sea and land</source>
        <translation>وسائل النقل الجوي والبحري والبري المؤهلة</translation>
    </message>
    <message>
        <source>Rescue aircraft and rescue and assistance boats</source>
        <translation>طائرات الإنقاذ وقوارب الإنقاذ والمساعدة</translation>
    </message>
    <message>
        <source>Crude oil, oil derivatives and natural gas</source>
        <translation>النفط الخام ومشتقاته والغاز الطبيعي</translation>
    </message>
    <message>
        <source>Export of services</source>
        <translation>تصدير الخدمات</translation>
    </message>
    <message>
        <source>Direct export of goods</source>
        <translation>التصدير المباشر للسلع</translation>
    </message>
    <message>
        <source>Indirect export of goods</source>
        <translation>التصدير غير المباشر للسلع</translation>
    </message>
    <message>
        <source>Re-export of goods</source>
        <translation>إعادة تصدير السلع</translation>
    </message>
    <message>
        <source>Supply within a special zone or between special zones</source>
        <translation>التوريد داخل منطقة خاصة أو بين المناطق الخاصة</translation>
    </message>
    <message>
        <source>Supply from the mainland to a special zone</source>
        <translation>التوريد من داخل السلطنة إلى منطقة خاصة</translation>
    </message>
    <message>
        <source>From customs duty suspension to a special zone</source>
        <translation>من نظام وقف الرسوم الجمركية إلى منطقة خاصة</translation>
    </message>
    <message>
        <source>From a special zone to customs duty suspension</source>
        <translation>من منطقة خاصة إلى نظام وقف الرسوم الجمركية</translation>
    </message>
    <message>
        <source>Qualifying financial services</source>
        <translation>الخدمات المالية المؤهلة</translation>
    </message>
    <message>
        <source>Education and related goods and services</source>
        <translation>التعليم والسلع والخدمات المرتبطة به</translation>
    </message>
    <message>
        <source>Healthcare and related goods and services</source>
        <translation>الرعاية الصحية والسلع والخدمات المرتبطة بها</translation>
    </message>
    <message>
        <source>Rent of residential property</source>
        <translation>إيجار العقارات السكنية</translation>
    </message>
    <message>
        <source>Local passenger transport</source>
        <translation>النقل المحلي للركاب</translation>
    </message>
    <message>
        <source>Undeveloped (bare) land</source>
        <translation>الأراضي غير المطورة (الفضاء)</translation>
    </message>
    <message>
        <source>Resale of residential property</source>
        <translation>إعادة بيع العقارات السكنية</translation>
    </message>
    <message>
        <source>Imports for diplomatic bodies and international organisations</source>
        <translation>واردات الهيئات الدبلوماسية والمنظمات الدولية</translation>
    </message>
    <message>
        <source>Imports for the armed forces and internal security forces</source>
        <translation>واردات القوات المسلحة وقوات الأمن الداخلي</translation>
    </message>
    <message>
        <source>Imports for non-profit charities</source>
        <translation>واردات الجمعيات الخيرية غير الربحية</translation>
    </message>
    <message>
        <source>Import of returned goods</source>
        <translation>استيراد السلع المرتجعة</translation>
    </message>
    <message>
        <source>Imports exempt or zero-rated at the final point of entry</source>
        <translation>واردات معفاة أو خاضعة للنسبة الصفرية عند نقطة الدخول النهائية</translation>
    </message>
    <message>
        <source>one (unit)</source>
        <translation>واحدة (وحدة)</translation>
    </message>
    <message>
        <source>piece</source>
        <translation>قطعة</translation>
    </message>
    <message>
        <source>each</source>
        <translation>لكل واحدة</translation>
    </message>
    <message>
        <source>pair</source>
        <translation>زوج</translation>
    </message>
    <message>
        <source>dozen</source>
        <translation>دزينة</translation>
    </message>
    <message>
        <source>set</source>
        <translation>طقم</translation>
    </message>
    <message>
        <source>box</source>
        <translation>صندوق</translation>
    </message>
    <message>
        <source>pack</source>
        <translation>حزمة</translation>
    </message>
    <message>
        <source>packet</source>
        <translation>علبة</translation>
    </message>
    <message>
        <source>carton</source>
        <translation>كرتونة</translation>
    </message>
    <message>
        <source>bag</source>
        <translation>كيس</translation>
    </message>
    <message>
        <source>bottle</source>
        <translation>زجاجة</translation>
    </message>
    <message>
        <source>can</source>
        <translation>عبوة معدنية</translation>
    </message>
    <message>
        <source>roll</source>
        <translation>لفة</translation>
    </message>
    <message>
        <source>kit</source>
        <translation>عُدّة</translation>
    </message>
    <message>
        <source>kilogram</source>
        <translation>كيلوغرام</translation>
    </message>
    <message>
        <source>gram</source>
        <translation>غرام</translation>
    </message>
    <message>
        <source>tonne</source>
        <translation>طن</translation>
    </message>
    <message>
        <source>litre</source>
        <translation>لتر</translation>
    </message>
    <message>
        <source>millilitre</source>
        <translation>ملليلتر</translation>
    </message>
    <message>
        <source>cubic metre</source>
        <translation>متر مكعب</translation>
    </message>
    <message>
        <source>metre</source>
        <translation>متر</translation>
    </message>
    <message>
        <source>centimetre</source>
        <translation>سنتيمتر</translation>
    </message>
    <message>
        <source>millimetre</source>
        <translation>مليمتر</translation>
    </message>
    <message>
        <source>kilometre</source>
        <translation>كيلومتر</translation>
    </message>
    <message>
        <source>square metre</source>
        <translation>متر مربع</translation>
    </message>
    <message>
        <source>foot</source>
        <translation>قدم</translation>
    </message>
    <message>
        <source>inch</source>
        <translation>بوصة</translation>
    </message>
    <message>
        <source>minute</source>
        <translation>دقيقة</translation>
    </message>
    <message>
        <source>hour</source>
        <translation>ساعة</translation>
    </message>
    <message>
        <source>day</source>
        <translation>يوم</translation>
    </message>
    <message>
        <source>week</source>
        <translation>أسبوع</translation>
    </message>
    <message>
        <source>month</source>
        <translation>شهر</translation>
    </message>
    <message>
        <source>year</source>
        <translation>سنة</translation>
    </message>
    <message>
        <source>kilowatt hour</source>
        <translation>كيلوواط ساعة</translation>
    </message>
    <message>
        <source>service unit</source>
        <translation>وحدة خدمة</translation>
    </message>
    <message>
        <source>lump sum</source>
        <translation>مبلغ مقطوع</translation>
    </message>
    <message>
        <source>(none)</source>
        <translation>(لا شيء)</translation>
    </message>
    <message>
        <source>UN/ECE unit code</source>
        <translation>رمز الوحدة</translation>
    </message>
    <message>
        <source>Unit in TallyPrime</source>
        <translation>الوحدة في TallyPrime</translation>
    </message>
    <message>
        <source>A %1 item needs an exemption code, or Oman will reject the invoice.

Pick the reason from the list.</source>
        <translation>الصنف ذو المعاملة %1 يحتاج إلى رمز إعفاء، وإلا رفضت سلطنة عُمان الفاتورة.

اختر السبب من القائمة.</translation>
    </message>
    <message>
        <source>&quot;%1&quot; is not one of Oman&apos;s exemption codes, and the platform would refuse it. Pick the reason from the list.</source>
        <translation>&quot;%1&quot; ليس من رموز الإعفاء في سلطنة عُمان، وسترفضه المنصة. اختر السبب من القائمة.</translation>
    </message>
    <message>
        <source>%1 does not go with the VAT treatment &quot;%2&quot;. Pick a reason the list offers for it, or none where it offers none.</source>
        <translation>%1 لا يناسب المعاملة الضريبية &quot;%2&quot;. اختر سببًا مما تعرضه القائمة لها، أو لا شيء إن لم تعرض شيئًا.</translation>
    </message>
    <message>
        <source>Unit code</source>
        <translation>رمز الوحدة</translation>
    </message>
    <message>
        <source>Pick the unit&apos;s code from the list.</source>
        <translation>اختر رمز الوحدة من القائمة.</translation>
    </message>
    <message>
        <source>Unit already known</source>
        <translation>الوحدة معروفة مسبقًا</translation>
    </message>
    <message>
        <source>The connector already sends %1 as %2; it needs no entry here.</source>
        <translation>يرسل الموصل %1 على أنها %2 أصلًا؛ فلا حاجة إلى إدخالها هنا.</translation>
    </message>
    <message>
        <source>The connector uses the change at its next check; it needs no restart.</source>
        <translation>يستخدم الموصل التغيير في فحصه التالي؛ ولا حاجة إلى إعادة تشغيله.</translation>
    </message>
    <message>
        <source>Your company&apos;s details saved.</source>
        <translation>حُفظت بيانات شركتك.</translation>
    </message>
    <message>
        <source>Units: a unit of measure TallyPrime uses that the connector does not know goes on the invoice as the code picked here. Common words (NOS, PCS, KGS, LTR, MTR, BOX, CTN and the like) are known already.</source>
        <translation>الوحدات: وحدة القياس التي يستخدمها TallyPrime ولا يعرفها الموصل تظهر في الفاتورة بالرمز المختار هنا. الكلمات الشائعة (NOS وPCS وKGS وLTR وMTR وBOX وCTN وما شابهها) معروفة مسبقًا.</translation>
    </message>
    <message>
        <source>Sent as</source>
        <translation>تُرسل على أنها</translation>
    </message>
    <message>
        <source>Add unit</source>
        <translation>إضافة وحدة</translation>
    </message>
    <message>
        <source>Edit unit</source>
        <translation>تعديل الوحدة</translation>
    </message>
    <message>
        <source>Remove unit</source>
        <translation>حذف الوحدة</translation>
    </message>
    <message>
        <source>Unit of measure</source>
        <translation>وحدة القياس</translation>
    </message>
    <message>
        <source>Unit saved.</source>
        <translation>حُفظت الوحدة.</translation>
    </message>
    <message>
        <source>Remove the unit %1?

Invoices then carry it as TallyPrime writes it, which the platform may refuse.</source>
        <translation>حذف الوحدة %1؟

ستحملها الفواتير بعد ذلك كما يكتبها TallyPrime، وقد ترفضها المنصة.</translation>
    </message>
    <message>
        <source>Unit removed.</source>
        <translation>حُذفت الوحدة.</translation>
    </message>
    <message>
        <source>✓ The platform accepted the API key.</source>
        <translation>✓ قبلت المنصة مفتاح API.</translation>
    </message>
    <message>
        <source>✗ The API key was refused by the platform (HTTP %1). Check it, enter it again and save.</source>
        <translation>✗ رفضت المنصة مفتاح API ‏(HTTP %1). تحقق منه وأدخله مرة أخرى ثم احفظ.</translation>
    </message>
    <message>
        <source>the platform answered HTTP %1</source>
        <translation>ردّت المنصة بالرمز HTTP %1</translation>
    </message>
    <message>
        <source>The API key was saved but could not be checked: %1</source>
        <translation>حُفظ مفتاح API لكن تعذّر التحقق منه: %1</translation>
    </message>
    <message>
        <source>Enter the platform&apos;s address as https://..., as Qalvo gave it to you. The API key goes with every call, so it is never sent over plain http:// except to this PC.</source>
        <translation>أدخل عنوان المنصة بصيغة https://... كما أعطتك إياه Qalvo. يُرسل مفتاح API مع كل طلب، لذلك لا يُرسل أبدًا عبر http:// العادي إلا إلى هذا الجهاز.</translation>
    </message>
    <message>
        <source>Payment means</source>
        <translation>وسيلة الدفع</translation>
    </message>
    <message>
        <source>The payment means %1. Enter it as every invoice should state it, for example credit_transfer.</source>
        <translation>وسيلة الدفع: %1. أدخلها كما يجب أن تذكرها كل فاتورة، مثل credit_transfer.</translation>
    </message>
    <message>
        <source>Payment terms</source>
        <translation>شروط الدفع</translation>
    </message>
    <message>
        <source>The payment terms %1. Enter them as every invoice should state them, for example Net 30.</source>
        <translation>شروط الدفع: %1. أدخلها كما يجب أن تذكرها كل فاتورة، مثل Net 30.</translation>
    </message>
    <message>
        <source>In use now: the sandbox. Invoices sent there are tests, not real invoices.</source>
        <translation>المستخدم الآن: بيئة الاختبار. الفواتير المرسلة إليها تجارب وليست فواتير حقيقية.</translation>
    </message>
    <message>
        <source>In use now: %1. For the live platform use the address Qalvo gave you.</source>
        <translation>المستخدم الآن: %1. للمنصة الفعلية استخدم العنوان الذي أعطتك إياه Qalvo.</translation>
    </message>
    <message>
        <source>QALVO_PLATFORM is set on this PC, so the connector uses %1 instead.</source>
        <translation>المتغير QALVO_PLATFORM مضبوط على هذا الجهاز، لذلك يستخدم الموصل %1 بدلًا من ذلك.</translation>
    </message>
    <message>
        <source>TallyPrime could not be reached at %1, so its open companies cannot be listed. Type the name.</source>
        <translation>تعذّر الوصول إلى TallyPrime على %1، فلا يمكن عرض الشركات المفتوحة فيه. اكتب الاسم.</translation>
    </message>
    <message>
        <source>TallyPrime has no company open. Open it there, or type the name.</source>
        <translation>لا توجد شركة مفتوحة في TallyPrime. افتحها هناك أو اكتب الاسم.</translation>
    </message>
    <message numerus="yes">
        <source>Pick one of the %n companies open in TallyPrime, or type the name.</source>
        <translation>
            <numerusform>اختر إحدى الشركات المفتوحة في TallyPrime (%n)، أو اكتب الاسم.</numerusform>
            <numerusform>اختر إحدى الشركات المفتوحة في TallyPrime (%n)، أو اكتب الاسم.</numerusform>
            <numerusform>اختر إحدى الشركات المفتوحة في TallyPrime (%n)، أو اكتب الاسم.</numerusform>
            <numerusform>اختر إحدى الشركات المفتوحة في TallyPrime (%n)، أو اكتب الاسم.</numerusform>
            <numerusform>اختر إحدى الشركات المفتوحة في TallyPrime (%n)، أو اكتب الاسم.</numerusform>
            <numerusform>اختر إحدى الشركات المفتوحة في TallyPrime (%n)، أو اكتب الاسم.</numerusform>
        </translation>
    </message>
    <message>
        <source>Checking the API key with the platform…</source>
        <translation>جارٍ التحقق من مفتاح API لدى المنصة…</translation>
    </message>
    <message>
        <source>Sandbox (test)</source>
        <translation>بيئة الاختبار</translation>
    </message>
    <message>
        <source>Live or other address:</source>
        <translation>المنصة الفعلية أو عنوان آخر:</translation>
    </message>
    <message>
        <source>Stated on every invoice, e.g. credit_transfer.</source>
        <translation>تُذكر في كل فاتورة، مثل credit_transfer.</translation>
    </message>
    <message>
        <source>Stated on every invoice, e.g. Net 30.</source>
        <translation>تُذكر في كل فاتورة، مثل Net 30.</translation>
    </message>
    <message>
        <source>Needed for sending</source>
        <translation>مطلوب للإرسال</translation>
    </message>
    <message>
        <source>Advised (invoices are sent without it)</source>
        <translation>يُنصح به (تُرسل الفواتير بدونه)</translation>
    </message>
</context>
</TS>
