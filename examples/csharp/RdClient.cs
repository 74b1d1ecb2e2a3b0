// RD API client in C# with HttpClient (Mono's mcs, or any .NET): discovery, DEVICEINFO, one CAPTURE.
//
//   mcs -r:System.Net.Http.dll -out:RdClient.exe RdClient.cs
//   mono RdClient.exe [http|https] [pin|ca|system] [certificate file]
//
// Over https Mono cannot validate the service's certificate through the local CA, so this
// client pins the certificate itself: "pin" (the default) accepts exactly the certificate in
// the file (default: the one the service serves, /opt/VELM_L1_RD_Service/localhost.cer), read
// at each start so that a renewed certificate is picked up. For comparison, the two usual ways
// with a private CA, both of which Mono rejects: "ca" builds the chain up to the CA file in
// the validation callback, "system" leaves validation to the runtime and its trust store.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Net.Http;
using System.Net.Security;
using System.Security.Cryptography.X509Certificates;
using System.Text;
using System.Threading.Tasks;
using System.Xml;

static class RdClient
{
    const string PidOptions = "<PidOptions ver=\"1.0\"><Opts fCount=\"1\" fType=\"2\" iCount=\"0\" pCount=\"0\" "
        + "format=\"0\" pidVer=\"2.0\" timeout=\"10000\" posh=\"UNKNOWN\" env=\"P\" /></PidOptions>";

    static X509Certificate2 LoadPem(string path)
    {
        string pem = File.ReadAllText(path);
        int begin = pem.IndexOf("-----BEGIN CERTIFICATE-----", StringComparison.Ordinal);
        int end = pem.IndexOf("-----END CERTIFICATE-----", StringComparison.Ordinal);
        string body = pem.Substring(begin + 27, end - begin - 27);
        return new X509Certificate2(Convert.FromBase64String(body));
    }

    static HttpClient MakeClient(string scheme, string trust, string certFile)
    {
        var handler = new HttpClientHandler();
        if (scheme == "https" && trust == "pin")
        {
            byte[] pinned = LoadPem(certFile).RawData;
            handler.ServerCertificateCustomValidationCallback = (request, cert, chain, errors) =>
                cert != null && cert.RawData.SequenceEqual(pinned);
        }
        else if (scheme == "https" && trust == "ca")
        {
            X509Certificate2 ca = LoadPem(certFile);
            handler.ServerCertificateCustomValidationCallback = (request, cert, chain, errors) =>
            {
                if (cert == null || (errors & ~SslPolicyErrors.RemoteCertificateChainErrors) != 0) return false;
                var own = new X509Chain();
                own.ChainPolicy.RevocationMode = X509RevocationMode.NoCheck;
                own.ChainPolicy.VerificationFlags = X509VerificationFlags.AllowUnknownCertificateAuthority;
                own.ChainPolicy.ExtraStore.Add(ca);
                if (!own.Build(cert))
                {
                    Console.Error.WriteLine("chain: " + string.Join(", ", own.ChainStatus.Select(s => s.Status)));
                    return false;
                }
                X509Certificate2 root = own.ChainElements[own.ChainElements.Count - 1].Certificate;
                return root.RawData.SequenceEqual(ca.RawData);
            };
        }
        return new HttpClient(handler);
    }

    static async Task<string> Rd(HttpClient client, string method, string url, string body, int timeoutMs)
    {
        var request = new HttpRequestMessage(new HttpMethod(method), url);
        if (body != null) request.Content = new StringContent(body, Encoding.UTF8, "text/xml");
        var cts = new System.Threading.CancellationTokenSource(timeoutMs);
        HttpResponseMessage response = await client.SendAsync(request, cts.Token);
        return await response.Content.ReadAsStringAsync();
    }

    static XmlDocument Xml(string text)
    {
        var doc = new XmlDocument();
        doc.LoadXml(text);
        return doc;
    }

    static int Main(string[] args)
    {
        string scheme = args.Length > 0 ? args[0] : "http";
        string trust = args.Length > 1 ? args[1] : "pin";
        string certFile = args.Length > 2 ? args[2]
            : trust == "pin" ? "/opt/VELM_L1_RD_Service/localhost.cer"
            : "/opt/VELM_L1_RD_Service/velm_localhost_ca.crt";
        HttpClient client = MakeClient(scheme, trust, certFile);

        // Discovery: every port at once.
        var ports = Enumerable.Range(11100, 21).Concat(new[] { 11200 }).ToList();
        var answers = ports
            .Select(p => Rd(client, "RDSERVICE", scheme + "://127.0.0.1:" + p + "/rd", null, 5000))
            .ToList();
        string baseUrl = null;
        XmlDocument service = null;
        Exception lastError = null;
        int found = 0;
        for (int i = 0; i < ports.Count; i++)
        {
            string text;
            try { text = answers[i].GetAwaiter().GetResult(); }
            catch (Exception e)
            {
                string all = e.ToString();
                if (!all.Contains("refused")) lastError = e;
                continue;
            }
            if (!text.StartsWith("<RDService", StringComparison.Ordinal)) continue;
            XmlDocument doc = Xml(text);
            string status = doc.DocumentElement.GetAttribute("status");
            string at = scheme + "://127.0.0.1:" + ports[i];
            Console.WriteLine("RDSERVICE " + at + " " + status);
            found++;
            if (service == null && status == "READY") { baseUrl = at; service = doc; }
        }
        if (service == null)
        {
            Console.Error.WriteLine(found > 0 ? "RD service found, but no scanner is ready"
                : "RD service not found" + (lastError != null ? " (" + Innermost(lastError).Message + ")" : ""));
            return 2;
        }
        var paths = new Dictionary<string, string> { { "DEVICEINFO", "/rd/info" }, { "CAPTURE", "/rd/capture" } };
        foreach (XmlElement e in service.GetElementsByTagName("Interface"))
            paths[e.GetAttribute("id")] = e.GetAttribute("path");

        XmlDocument info = Xml(Rd(client, "DEVICEINFO", baseUrl + paths["DEVICEINFO"], null, 30000)
            .GetAwaiter().GetResult());
        string srno = info.GetElementsByTagName("Param").Cast<XmlElement>()
            .Where(p => p.GetAttribute("name") == "srno").Select(p => p.GetAttribute("value")).FirstOrDefault();
        Console.WriteLine("DEVICEINFO mi=\"" + info.DocumentElement.GetAttribute("mi") + "\" srno=\"" + srno
            + "\" error=\"" + info.DocumentElement.GetAttribute("error") + "\"");

        XmlDocument pid = Xml(Rd(client, "CAPTURE", baseUrl + paths["CAPTURE"], PidOptions, 40000)
            .GetAwaiter().GetResult());
        var resp = (XmlElement)pid.GetElementsByTagName("Resp")[0];
        XmlNode data = pid.GetElementsByTagName("Data")[0];
        Console.WriteLine("CAPTURE errCode=" + resp.GetAttribute("errCode")
            + " errInfo=\"" + resp.GetAttribute("errInfo")
            + "\" Data=" + (data != null ? data.InnerText.Length : 0));
        return resp.GetAttribute("errCode") == "0" ? 0 : 1;
    }

    static Exception Innermost(Exception e)
    {
        while (e.InnerException != null) e = e.InnerException;
        return e;
    }
}
