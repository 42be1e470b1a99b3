/* The GUI's application script: the menu, the views and their requests.
   The page's session cookie travels by itself; every request also carries
   the session's CSRF value from the page's <meta name="csrf-token">. Names
   and messages from the agent are inserted as text, except the HTML
   fragments the agent writes for the status, summary and flare views. */
"use strict";

var lastUptime = 0;
var logRemaining = "";
var editedFile = "";
var editor = null;

function csrfToken() {
  var m = document.querySelector('meta[name="csrf-token"]');
  return m ? m.getAttribute("content") : "";
}

function sendMessage(path, data, method, success, failure) {
  $.ajax({
    url: path,
    type: method || "POST",
    data: data === "" || data === undefined || data === null ? undefined : JSON.stringify(data),
    headers: {"X-CSRF-Token": csrfToken()},
    processData: false,
    success: success,
    error: failure
  });
}

function mark(ok) {
  return $("<i>").addClass("fa mark " + (ok ? "fa-check success" : "fa-times error"));
}

function spinner() {
  return $('<div class="centered"><i class="fa fa-spinner fa-pulse fa-3x"></i></div>');
}

function errorMessage() {
  return $('<div class="centered">').text("An error occurred.");
}

function showView(id) {
  $(".page").removeClass("shown").hide();
  $("#" + id).addClass("shown").show();
}

function highlight(el) {
  $("#menu .nav_item").removeClass("active");
  var group = $(el).data("group");
  if (group) $("#" + group).addClass("active"); else $(el).addClass("active");
}

$(function () {
  $("#menu .nav_item").on("click", function () {
    var view = $(this).data("view");
    if (!view) return;
    highlight(this);
    openView(view);
  });
  $("#restart_button").on("click", restartAgent);
  $("#restart_status").hide();
  openView("general");
  sendMessage("agent/version", "", "POST", function (v) {
    $("#version").text("Version: " + v.Major + "." + v.Minor + "." + v.Patch);
  });
  sendMessage("agent/hostname", "", "POST", function (h) {
    $("#hostname").text("Hostname: " + JSON.stringify(h));
  });
  ping();
  setInterval(ping, 2000);
  $("#checks_dropdown").on("change", loadManageChecks);
  $("#submit_flare").on("click", submitFlare);
});

function ping() {
  sendMessage("agent/ping", "", "POST", function (data) {
    $("#agent_status").html("Connected <br>to Agent").removeClass("disconnected").addClass("connected").css("color", "green");
    var uptime = parseInt(data, 10);
    if (uptime < lastUptime) $("#restart_status").hide();
    lastUptime = uptime;
  }, function () {
    $("#agent_status").html("Not connected<br> to Agent").removeClass("connected").addClass("disconnected").css("color", "red");
  });
}

function openView(view) {
  switch (view) {
    case "general": return loadStatus("general");
    case "collector": return loadStatus("collector");
    case "log": return loadLog(true);
    case "settings": return loadSettings();
    case "manage_checks": return loadManageChecks();
    case "checks_summary": return loadChecksSummary();
    case "flare": return loadFlare();
  }
}

// ---- status ----------------------------------------------------------------------------

function loadStatus(kind) {
  var id = kind + "_status";
  showView(id);
  $("#" + id).empty().append(spinner());
  sendMessage("agent/status/" + kind, "", "POST", function (html) {
    $("#" + id).html(html);
    // For the load benchmark: when the first view is filled.
    if (window.performance && performance.mark) performance.mark(kind + "-status-filled");
    loadAPM();
  }, function () {
    $("#" + id).empty().append(errorMessage());
  });
}

function loadAPM() {
  var block = $("#apmStats .stat_data");
  if (block.length === 0) return;
  sendMessage("agent/getConfig/apm_config.receiver_port", "", "GET", function (data) {
    var port = data && data["apm_config.receiver_port"] ? data["apm_config.receiver_port"] : 8126;
    $.ajax({url: "http://127.0.0.1:" + port + "/debug/vars", type: "GET", dataType: "json",
      success: function (vars) { block.html(ejs.render(apmTemplate, {stats: vars})); },
      error: function () { block.text("Status: Not running or not on localhost."); }
    });
  }, function () {
    block.text("Could not obtain spanhub port from API.");
  });
}

// ---- log -------------------------------------------------------------------------------

function loadLog(recentFirst) {
  showView("log");
  var view = $("#log");
  view.empty().append(spinner());
  sendMessage("agent/log/" + (recentFirst ? "true" : "false"), "", "POST", function (data) {
    if (data.indexOf("<br>") === 0) data = data.substring(4);
    view.empty();
    view.append($("<div class='stat_title'>").text("Agent.log"));
    var select = $('<select id="log_order"><option value="recent_first">Most recent first</option>' +
                   '<option value="old_first">Oldest first</option></select>');
    select.val(recentFirst ? "recent_first" : "old_first");
    select.on("change", function () { loadLog($(this).val() !== "old_first"); });
    view.append(select);
    view.append($('<div id="log_view">'));
    logRemaining = data;
    showMoreLog();
  }, function () {
    view.empty().append(errorMessage());
  });
}

// The log text is the agent's escaped HTML with "<br>" between lines.
function showMoreLog() {
  var out = $("#log_view");
  out.find(".load_more").remove();
  var idx = -1, from = 0;
  for (var i = 0; i < 200; i++) {
    idx = logRemaining.indexOf("<br>", from);
    if (idx < 0) break;
    from = idx + 4;
  }
  var shown, more = false;
  if (idx < 0) {
    shown = logRemaining;
    logRemaining = "";
  } else {
    shown = logRemaining.substring(0, idx);
    logRemaining = logRemaining.substring(idx + 4);
    more = logRemaining.length > 0;
  }
  out.append(shown);
  if (more) {
    out.append("<br>");
    var link = $('<a class="load_more">').text("Load more");
    link.on("click", function () { $(this).remove(); showMoreLog(); });
    out.append(link);
  } else if (shown.length > 0 && out.children(".load_more").length === 0) {
    out.append("<br>");
  }
}

// ---- editors ---------------------------------------------------------------------------

function newEditor(container, text) {
  var cm = CodeMirror(container, {
    value: text,
    mode: "yaml",
    lineNumbers: true,
    lineWrapping: true,
    indentWithTabs: false,
    extraKeys: {Tab: function (c) { c.replaceSelection(Array(c.getOption("indentUnit") + 1).join(" ")); }}
  });
  return cm;
}

function loadSettings() {
  showView("settings");
  var view = $("#settings");
  view.empty().append(spinner());
  sendMessage("agent/getConfig", "", "POST", function (text) {
    view.empty();
    var save = $('<button id="save_settings">').text("Save");
    var result = $('<span id="settings_result">');
    view.append(save, result);
    var box = $('<div id="settings_editor">');
    view.append(box);
    editor = newEditor(box[0], text);
    save.on("click", function () {
      sendMessage("agent/setConfig", {config: editor.getValue()}, "POST", function (answer) {
        result.empty();
        if (answer === "Success") {
          result.append(mark(true), $("<span>").html("Restart agent <br> to see changes"));
          $("#restart_status").show();
        } else {
          result.append(mark(false), $("<span>").text(answer));
        }
        setTimeout(function () { result.children().fadeOut(); }, 5000);
      }, function () {
        result.empty().append(mark(false), $("<span>").text("An error occurred."));
      });
    });
  }, function () {
    view.empty().append(errorMessage());
  });
}

// ---- manage checks -----------------------------------------------------------------------

function excluded(name) {
  return /\.example$/.test(name) || /\.disabled$/.test(name) || /metrics\.yaml$/.test(name) || /auto_conf\.yaml$/.test(name);
}

function checkNameOf(name) { return name.split(".")[0]; }

function describe(text) { $("#checks_description").text(text); }

function describeFailure() {
  describe("An error occurred.");
  $("#checks_pane").empty();
}

function loadManageChecks() {
  showView("manage_checks");
  $("#checks_pane").empty();
  $("#checks_list").empty();
  if ($("#checks_dropdown").val() === "add") loadAddChecks(); else loadEnabledChecks();
}

function loadEnabledChecks() {
  sendMessage("checks/listConfigs", "", "POST", function (data) {
    var list = $("#checks_list").empty();
    if (typeof data === "string") { describe(data); return; }
    describe("Select a check to configure.");
    data.slice().sort().forEach(function (name) {
      if (excluded(name)) return;
      var item = $("<li>").text(name);
      item.on("click", function () { openConfig(item, name); });
      list.append(item);
    });
  }, describeFailure);
}

function openConfig(item, name) {
  $("#checks_list li").removeClass("selected");
  item.addClass("selected");
  sendMessage("checks/getConfig/" + name, "", "POST", function (text) {
    editedFile = name;
    describe(name.indexOf(".default") >= 0 ?
      "Changing a default configuration file creates a new, non-default configuration file." :
      "Edit the configuration file, then save and reload.");
    var pane = $("#checks_pane").empty();
    var save = $('<button id="save_check">').text("Save");
    var disable = $('<button id="disable_check">').text("Disable");
    pane.append(save, disable);
    var box = $('<div id="check_editor">');
    pane.append(box);
    editor = newEditor(box[0], text);
    save.on("click", function () {
      var target = editedFile.replace(/\.default$/, "");
      sendMessage("checks/setConfig/" + target, {config: editor.getValue()}, "POST", function (answer) {
        if (answer === "Success") {
          var m = mark(true);
          save.after(m);
          setTimeout(function () { m.fadeOut(); }, 3000);
          describe("Restart agent to apply changes.");
          item.text(target);
          editedFile = target;
          $("#restart_status").show();
        } else {
          $("#checks_description").empty().append(mark(false), $("<span>").text(answer));
        }
      }, describeFailure);
    });
    disable.on("click", function () {
      sendMessage("checks/setConfig/" + editedFile, {config: editor.getValue()}, "DELETE", function (answer) {
        if (answer === "Success") {
          $("#checks_description").empty().append(mark(true), $("<span>").html("Restart agent <br> to make change effective"));
          $("#restart_status").show();
          describe("Disable check.");
          save.prop("disabled", true);
          disable.prop("disabled", true);
          loadEnabledChecks();
        } else {
          $("#checks_description").empty().append(mark(false), $("<span>").text(answer));
        }
      }, describeFailure);
    });
  }, describeFailure);
}

function loadAddChecks() {
  sendMessage("checks/listConfigs", "", "POST", function (configs) {
    var enabled = {};
    if (typeof configs !== "string") {
      configs.forEach(function (n) { if (!excluded(n)) enabled[checkNameOf(n)] = true; });
    }
    sendMessage("checks/listChecks", "", "POST", function (checks) {
      var list = $("#checks_list").empty();
      if (typeof checks === "string") { describe(checks); return; }
      describe("Select a check to add.");
      checks.slice().sort().forEach(function (name) {
        var check = name.replace(/\.py$/, "");
        if (enabled[check]) return;
        var item = $("<li>").text(check);
        item.on("click", function () { openNewCheck(item, check); });
        list.append(item);
      });
    }, describeFailure);
  }, describeFailure);
}

function openNewCheck(item, check) {
  $("#checks_list li").removeClass("selected");
  item.addClass("selected");
  sendMessage("checks/listConfigs", "", "POST", function (configs) {
    var disabled = null, example = null;
    if (typeof configs !== "string") {
      configs.forEach(function (n) {
        if (checkNameOf(n) !== check) return;
        if (/\.disabled$/.test(n)) disabled = n;
        if (/\.example$/.test(n)) example = n;
      });
    }
    var start = function (text) {
      describe("Please create a new configuration file for this check below.");
      var pane = $("#checks_pane").empty();
      var add = $('<button id="add_check">').text("Add Check");
      pane.append(add);
      var box = $('<div id="check_editor">');
      pane.append(box);
      editor = newEditor(box[0], text);
      add.on("click", function () {
        add.prop("disabled", true);
        sendMessage("checks/setConfig/" + check + ".d/conf.yaml", {config: editor.getValue()}, "POST", function (answer) {
          if (answer !== "Success") {
            $("#checks_description").empty().append(mark(false), $("<span>").text(answer));
            add.prop("disabled", false);
            return;
          }
          $("#restart_status").show();
          loadManageChecks();
        }, describeFailure);
      });
    };
    var file = disabled || example;
    if (!file) { start("# Add your configuration here"); return; }
    sendMessage("checks/getConfig/" + file, "", "POST", start, describeFailure);
  }, describeFailure);
}

// ---- checks summary, flare, restart ---------------------------------------------------------

function loadChecksSummary() {
  showView("checks_summary");
  var view = $("#checks_summary");
  view.empty().append(spinner());
  sendMessage("checks/running", "", "POST", function (html) { view.html(html); },
              function () { view.empty().append(errorMessage()); });
}

function loadFlare() {
  showView("flare");
  $("#flare_description").text("Your logs and configuration files will be collected and sent to Kelvane Support.");
  $("#flare_form").show();
}

function submitFlare() {
  var ticket = $("#ticket_num").val() || "0";
  var email = $("#email").val();
  if (!/\S+@\S+\.\S+/.test(email)) {
    $("#flare_description").text("Please enter a valid email address.");
    return;
  }
  sendMessage("agent/flare", {email: email, caseID: ticket}, "POST", function (answer) {
    $("#ticket_num").val("");
    $("#email").val("");
    $("#flare_form").hide();
    $("#flare_description").html(answer);
  }, function () {
    $("#flare_description").text("An error occurred.");
  });
}

function restartAgent() {
  var entry = $("#restart_button");
  $(".page").removeClass("shown").hide();
  $("#menu .nav_item").removeClass("active");
  var spin = spinner();
  $("#main").append(spin);
  $("#agent_status").html("Not connected<br> to Agent").removeClass("connected").addClass("disconnected").css("color", "red");
  entry.addClass("disabled");
  sendMessage("agent/restart", "", "POST", function (answer) {
    setTimeout(function () {
      spin.remove();
      entry.removeClass("disabled");
      if (answer === "Success") {
        openView("general");
      } else {
        showView("general_status");
        $("#general_status").empty().append($("<div>").text("Error restarting agent: " + answer));
      }
    }, 10000);
  }, function () {
    spin.remove();
    showView("general_status");
    $("#general_status").empty().append(errorMessage());
    entry.removeClass("disabled");
  });
}
