<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>FeedingRules</name>
    <message>
        <source>Error establishing USB connection.</source>
        <translation>Error establishing USB connection.</translation>
    </message>
    <message>
        <source>Error opening Read device: %1</source>
        <translation>Error opening Read device: %1</translation>
    </message>
    <message>
        <source>Error opening Write device: %1</source>
        <translation>Error opening Write device: %1</translation>
    </message>
    <message>
        <source>Error reading from USB.
Read %1 of %2 bytes.</source>
        <translation>Error reading from USB.
Read %1 of %2 bytes.</translation>
    </message>
    <message>
        <source>Error writing to USB.
Wrote %1 of %2 bytes.</source>
        <translation>Error writing to USB.
Wrote %1 of %2 bytes.</translation>
    </message>
</context>
<context>
    <name>dialog 102</name>
    <message>
        <source>Tolvane</source>
        <extracomment>the window&apos;s title</extracomment>
        <translation>Tolvane</translation>
    </message>
    <message>
        <source>Setup TimeOut</source>
        <extracomment>control 1006, pushbutton, 211 x 14 dialog units: the text must fit</extracomment>
        <translation>Setup TimeOut</translation>
    </message>
    <message>
        <source>Timeout period, ms</source>
        <extracomment>control 1007, static, 211 x 10 dialog units: the text must fit</extracomment>
        <translation>Timeout period, ms</translation>
    </message>
    <message>
        <source>Setup TimeOut POWERUP</source>
        <extracomment>control 1040, pushbutton, 211 x 14 dialog units: the text must fit</extracomment>
        <translation>Setup TimeOut POWERUP</translation>
    </message>
    <message>
        <source>Timeout PowerUP period, ms</source>
        <extracomment>control 1042, static, 211 x 10 dialog units: the text must fit</extracomment>
        <translation>Timeout PowerUP period, ms</translation>
    </message>
    <message>
        <source>LED</source>
        <extracomment>control 1004, static, 14 x 12 dialog units: the text must fit</extracomment>
        <translation>LED</translation>
    </message>
    <message>
        <source>Стартовать при запуске</source>
        <extracomment>control 1010, checkbox, 105 x 10 dialog units: the text must fit</extracomment>
        <translation>Start on launch</translation>
    </message>
    <message>
        <source>Сворачивать при запуске</source>
        <extracomment>control 1011, checkbox, 124 x 10 dialog units: the text must fit</extracomment>
        <translation>Minimize on launch</translation>
    </message>
    <message>
        <source>Стартовать при включении питания</source>
        <extracomment>control 1037, checkbox, 141 x 10 dialog units: the text must fit</extracomment>
        <translation>Start on power-up</translation>
    </message>
    <message>
        <source>IN1</source>
        <extracomment>control 1013, static, 14 x 12 dialog units: the text must fit</extracomment>
        <translation>IN1</translation>
    </message>
    <message>
        <source>IN2</source>
        <extracomment>control 1014, static, 14 x 12 dialog units: the text must fit</extracomment>
        <translation>IN2</translation>
    </message>
    <message>
        <source>IN3</source>
        <extracomment>control 1015, static, 14 x 12 dialog units: the text must fit</extracomment>
        <translation>IN3</translation>
    </message>
    <message>
        <source>IN4</source>
        <extracomment>control 1016, static, 14 x 12 dialog units: the text must fit</extracomment>
        <translation>IN4</translation>
    </message>
    <message>
        <source>IN5</source>
        <extracomment>control 1017, static, 14 x 12 dialog units: the text must fit</extracomment>
        <translation>IN5</translation>
    </message>
    <message>
        <source>IN6</source>
        <extracomment>control 1018, static, 14 x 12 dialog units: the text must fit</extracomment>
        <translation>IN6</translation>
    </message>
    <message>
        <source>IN7</source>
        <extracomment>control 1019, static, 14 x 12 dialog units: the text must fit</extracomment>
        <translation>IN7</translation>
    </message>
    <message>
        <source>IN8</source>
        <extracomment>control 1020, static, 14 x 12 dialog units: the text must fit</extracomment>
        <translation>IN8</translation>
    </message>
    <message>
        <source>IN9</source>
        <extracomment>control 1021, static, 14 x 12 dialog units: the text must fit</extracomment>
        <translation>IN9</translation>
    </message>
    <message>
        <source>IN10</source>
        <extracomment>control 1022, static, 14 x 12 dialog units: the text must fit</extracomment>
        <translation>IN10</translation>
    </message>
    <message>
        <source>IN11</source>
        <extracomment>control 1023, static, 14 x 12 dialog units: the text must fit</extracomment>
        <translation>IN11</translation>
    </message>
    <message>
        <source>IN12</source>
        <extracomment>control 1024, static, 14 x 12 dialog units: the text must fit</extracomment>
        <translation>IN12</translation>
    </message>
    <message>
        <source>IN13</source>
        <extracomment>control 1025, static, 14 x 12 dialog units: the text must fit</extracomment>
        <translation>IN13</translation>
    </message>
    <message>
        <source>IN14</source>
        <extracomment>control 1026, static, 14 x 12 dialog units: the text must fit</extracomment>
        <translation>IN14</translation>
    </message>
    <message>
        <source>IN15</source>
        <extracomment>control 1027, static, 14 x 12 dialog units: the text must fit</extracomment>
        <translation>IN15</translation>
    </message>
    <message>
        <source>IN16</source>
        <extracomment>control 1028, static, 14 x 12 dialog units: the text must fit</extracomment>
        <translation>IN16</translation>
    </message>
    <message>
        <source>OUT1</source>
        <extracomment>control 1044, checkbox, 34 x 10 dialog units: the text must fit</extracomment>
        <translation>OUT1</translation>
    </message>
    <message>
        <source>OUT2</source>
        <extracomment>control 1039, checkbox, 34 x 10 dialog units: the text must fit</extracomment>
        <translation>OUT2</translation>
    </message>
    <message>
        <source>OUT3</source>
        <extracomment>control 1045, checkbox, 34 x 10 dialog units: the text must fit</extracomment>
        <translation>OUT3</translation>
    </message>
    <message>
        <source>OUT4</source>
        <extracomment>control 1046, checkbox, 34 x 10 dialog units: the text must fit</extracomment>
        <translation>OUT4</translation>
    </message>
    <message>
        <source>OUT5</source>
        <extracomment>control 1047, checkbox, 34 x 10 dialog units: the text must fit</extracomment>
        <translation>OUT5</translation>
    </message>
    <message>
        <source>OUT6</source>
        <extracomment>control 1048, checkbox, 34 x 10 dialog units: the text must fit</extracomment>
        <translation>OUT6</translation>
    </message>
    <message>
        <source>OUT7</source>
        <extracomment>control 1049, checkbox, 34 x 10 dialog units: the text must fit</extracomment>
        <translation>OUT7</translation>
    </message>
    <message>
        <source>OUT8</source>
        <extracomment>control 1050, checkbox, 34 x 10 dialog units: the text must fit</extracomment>
        <translation>OUT8</translation>
    </message>
</context>
<context>
    <name>dialog 129</name>
    <message>
        <source>About Tolvane</source>
        <extracomment>the window&apos;s title</extracomment>
        <translation>About Tolvane</translation>
    </message>
    <message>
        <source>OK</source>
        <extracomment>control 1, pushbutton, 50 x 14 dialog units: the text must fit</extracomment>
        <translation>OK</translation>
    </message>
    <message>
        <source>Tolvane</source>
        <extracomment>a control, static, 50 x 11 dialog units: the text must fit</extracomment>
        <translation>Tolvane</translation>
    </message>
    <message>
        <source>Version 1.0.0.1</source>
        <extracomment>a control, static, 130 x 11 dialog units: the text must fit</extracomment>
        <translation>Version 1.0.0.1</translation>
    </message>
    <message>
        <source>s/n</source>
        <extracomment>control 1012, static, 74 x 8 dialog units: the text must fit</extracomment>
        <translation>s/n</translation>
    </message>
</context>
<context>
    <name>menu 137</name>
    <message>
        <source>Tolvane Menu</source>
        <extracomment>the popup&apos;s title</extracomment>
        <translation>Tolvane Menu</translation>
    </message>
    <message>
        <source>Старт</source>
        <extracomment>item 32791</extracomment>
        <translation>Start</translation>
    </message>
    <message>
        <source>Настройка</source>
        <extracomment>item 32792</extracomment>
        <translation>Settings</translation>
    </message>
    <message>
        <source>О Tolvane</source>
        <extracomment>item 32793</extracomment>
        <translation>About Tolvane</translation>
    </message>
    <message>
        <source>Выход</source>
        <extracomment>item 32</extracomment>
        <translation>Exit</translation>
    </message>
</context>
<context>
    <name>platform</name>
    <message>
        <source>Close	Alt+F4</source>
        <translation>Close	Alt+F4</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message numerus="yes">
        <source>Please enter no more than %n characters.</source>
        <translation>
            <numerusform>Please enter no more than %n character.</numerusform>
            <numerusform>Please enter no more than %n characters.</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>strings</name>
    <message>
        <source>О Tolvane</source>
        <extracomment>string 130</extracomment>
        <translation>About Tolvane</translation>
    </message>
    <message>
        <source>Выход</source>
        <extracomment>string 131</extracomment>
        <translation>Exit</translation>
    </message>
    <message>
        <source>Старт</source>
        <extracomment>string 132</extracomment>
        <translation>Start</translation>
    </message>
    <message>
        <source>Стоп</source>
        <extracomment>string 133</extracomment>
        <translation>Stop</translation>
    </message>
    <message>
        <source>%1

Application is aborting.
Reset hardware and try again.</source>
        <extracomment>string 150</extracomment>
        <translation>%1

Application is aborting.
Reset hardware and try again.</translation>
    </message>
    <message>
        <source>Пожалуйста остановите WatchDog.

Please stop WatchDog.</source>
        <extracomment>string 151</extracomment>
        <translation>Please stop WatchDog.</translation>
    </message>
    <message>
        <source>Поток не завершен</source>
        <extracomment>string 152</extracomment>
        <translation>Thread not finished.</translation>
    </message>
    <message>
        <source>Поток завершен</source>
        <extracomment>string 153</extracomment>
        <translation>Thread finished.</translation>
    </message>
    <message>
        <source>Timeout - %1</source>
        <extracomment>string 154</extracomment>
        <translation>Timeout - %1</translation>
    </message>
    <message>
        <source>TimeoutPowerUp - %1</source>
        <extracomment>string 155</extracomment>
        <translation>TimeoutPowerUp - %1</translation>
    </message>
    <message>
        <source>Tolvane   timeout - %1</source>
        <extracomment>string 156</extracomment>
        <translation>Tolvane   timeout - %1</translation>
    </message>
    <message>
        <source>s/n - %1.%2.%3 - %4</source>
        <extracomment>string 157</extracomment>
        <translation>s/n - %1.%2.%3 - %4</translation>
    </message>
    <message>
        <source>Watchdog timeout, ms</source>
        <extracomment>string 158</extracomment>
        <translation>Watchdog timeout, ms</translation>
    </message>
    <message>
        <source>Power-up timeout, ms</source>
        <extracomment>string 159</extracomment>
        <translation>Power-up timeout, ms</translation>
    </message>
    <message>
        <source>The watchdog board is stopped first, or it would reset the sleeping machine</source>
        <extracomment>string 160</extracomment>
        <translation>The watchdog board is stopped first, or it would reset the sleeping machine</translation>
    </message>
    <message>
        <source>on</source>
        <extracomment>string 161</extracomment>
        <translation>on</translation>
    </message>
    <message>
        <source>off</source>
        <extracomment>string 162</extracomment>
        <translation>off</translation>
    </message>
    <message>
        <source>Reports</source>
        <extracomment>string 163</extracomment>
        <translation>Reports</translation>
    </message>
</context>
</TS>
