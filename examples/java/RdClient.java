// RD API client for Java 17 with java.net.http.HttpClient: discovery, DEVICEINFO, one CAPTURE.
//
//   javac -d out RdClient.java && java -cp out RdClient [http|https] [CA file]
//
// HttpURLConnection cannot send the RD methods (it refuses any method outside its fixed list:
// "Invalid HTTP method: RDSERVICE"); HttpClient sends any method name.
import java.io.ByteArrayInputStream;
import java.io.FileInputStream;
import java.io.InputStream;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.security.KeyStore;
import java.security.cert.CertificateFactory;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import javax.net.ssl.SSLContext;
import javax.net.ssl.TrustManagerFactory;
import javax.xml.parsers.DocumentBuilderFactory;
import org.w3c.dom.Document;
import org.w3c.dom.Element;
import org.w3c.dom.NodeList;

public class RdClient {
    static final String PID_OPTIONS = "<PidOptions ver=\"1.0\"><Opts fCount=\"1\" fType=\"2\" iCount=\"0\" pCount=\"0\""
            + " format=\"0\" pidVer=\"2.0\" timeout=\"10000\" posh=\"UNKNOWN\" env=\"P\" /></PidOptions>";

    /** An SSLContext that trusts exactly the CA in the given PEM file. */
    static SSLContext trusting(String caFile) throws Exception {
        KeyStore store = KeyStore.getInstance(KeyStore.getDefaultType());
        store.load(null, null);
        try (InputStream in = new FileInputStream(caFile)) {
            store.setCertificateEntry("velm-local-ca", CertificateFactory.getInstance("X.509").generateCertificate(in));
        }
        TrustManagerFactory tmf = TrustManagerFactory.getInstance(TrustManagerFactory.getDefaultAlgorithm());
        tmf.init(store);
        SSLContext context = SSLContext.getInstance("TLS");
        context.init(null, tmf.getTrustManagers(), null);
        return context;
    }

    static HttpRequest request(String method, String url, String body, Duration timeout) {
        HttpRequest.Builder b = HttpRequest.newBuilder(URI.create(url)).timeout(timeout);
        if (body == null) return b.method(method, HttpRequest.BodyPublishers.noBody()).build();
        return b.header("Content-Type", "text/xml").method(method, HttpRequest.BodyPublishers.ofString(body)).build();
    }

    static Document xml(String text) throws Exception {
        return DocumentBuilderFactory.newInstance().newDocumentBuilder()
                .parse(new ByteArrayInputStream(text.getBytes(java.nio.charset.StandardCharsets.UTF_8)));
    }

    static String param(Document doc, String name) {
        NodeList params = doc.getElementsByTagName("Param");
        for (int i = 0; i < params.getLength(); i++) {
            Element p = (Element) params.item(i);
            if (p.getAttribute("name").equals(name)) return p.getAttribute("value");
        }
        return null;
    }

    public static void main(String[] args) throws Exception {
        String scheme = args.length > 0 ? args[0] : "http";
        String caFile = args.length > 1 ? args[1] : "/opt/VELM_L1_RD_Service/velm_localhost_ca.crt";
        HttpClient.Builder builder = HttpClient.newBuilder()
                .version(HttpClient.Version.HTTP_1_1) // the service speaks HTTP/1.1 only
                .connectTimeout(Duration.ofSeconds(2));
        if (scheme.equals("https")) builder.sslContext(trusting(caFile));
        HttpClient client = builder.build();

        // Discovery: every port at once.
        List<Integer> ports = new ArrayList<>();
        for (int p = 11100; p <= 11120; p++) ports.add(p);
        ports.add(11200);
        List<CompletableFuture<HttpResponse<String>>> answers = new ArrayList<>();
        for (int port : ports) {
            answers.add(client.sendAsync(request("RDSERVICE", scheme + "://127.0.0.1:" + port + "/rd", null,
                    Duration.ofSeconds(5)), HttpResponse.BodyHandlers.ofString()));
        }
        String base = null;
        Document service = null;
        Throwable lastError = null;
        int found = 0;
        for (int i = 0; i < ports.size(); i++) {
            HttpResponse<String> r;
            try {
                r = answers.get(i).join();
            } catch (Exception e) {
                Throwable cause = e.getCause() != null ? e.getCause() : e;
                if (!(cause instanceof java.net.ConnectException)) lastError = cause;
                continue;
            }
            if (r.statusCode() != 200 || !r.body().startsWith("<RDService")) continue;
            Document doc = xml(r.body());
            String status = doc.getDocumentElement().getAttribute("status");
            String at = scheme + "://127.0.0.1:" + ports.get(i);
            System.out.println("RDSERVICE " + at + " " + status);
            found++;
            if (service == null && status.equals("READY")) {
                base = at;
                service = doc;
            }
        }
        if (service == null) {
            System.err.println(found > 0 ? "RD service found, but no scanner is ready"
                    : "RD service not found" + (lastError != null ? " (" + lastError + ")" : ""));
            System.exit(2);
        }
        String infoPath = "/rd/info", capturePath = "/rd/capture";
        NodeList interfaces = service.getElementsByTagName("Interface");
        for (int i = 0; i < interfaces.getLength(); i++) {
            Element e = (Element) interfaces.item(i);
            if (e.getAttribute("id").equals("DEVICEINFO")) infoPath = e.getAttribute("path");
            if (e.getAttribute("id").equals("CAPTURE")) capturePath = e.getAttribute("path");
        }

        Document info = xml(client.send(request("DEVICEINFO", base + infoPath, null, Duration.ofSeconds(30)),
                HttpResponse.BodyHandlers.ofString()).body());
        Element di = info.getDocumentElement();
        System.out.println("DEVICEINFO mi=\"" + di.getAttribute("mi") + "\" srno=\"" + param(info, "srno")
                + "\" error=\"" + di.getAttribute("error") + "\"");

        Document pid = xml(client.send(request("CAPTURE", base + capturePath, PID_OPTIONS, Duration.ofSeconds(40)),
                HttpResponse.BodyHandlers.ofString()).body());
        Element resp = (Element) pid.getElementsByTagName("Resp").item(0);
        NodeList data = pid.getElementsByTagName("Data");
        int dataLength = data.getLength() > 0 ? data.item(0).getTextContent().length() : 0;
        System.out.println("CAPTURE errCode=" + resp.getAttribute("errCode") + " errInfo=\""
                + resp.getAttribute("errInfo") + "\" Data=" + dataLength);
        System.exit(resp.getAttribute("errCode").equals("0") ? 0 : 1);
    }
}
